// The web view's local storage as this subsystem needs it: reads never throw (an unreadable value
// is absent), writes do throw so callers can tell that key material was not kept.

function storage(): Storage {
  const area = globalThis.localStorage;
  if (!area) throw new Error('Local storage is not available.');
  return area;
}

export function readLocal(key: string): string | null {
  try {
    return storage().getItem(key);
  } catch {
    return null;
  }
}

/** Throws when the value could not be stored. */
export function writeLocal(key: string, value: string): void {
  storage().setItem(key, value);
}

export function removeLocal(key: string): void {
  try {
    storage().removeItem(key);
  } catch {
    // Nothing that could be removed.
  }
}

/** Every stored key that begins with the prefix; empty when storage cannot be read. */
export function localKeysWithPrefix(prefix: string): string[] {
  const keys: string[] = [];
  try {
    const area = storage();
    for (let i = 0; i < area.length; i += 1) {
      const key = area.key(i);
      if (key !== null && key.startsWith(prefix)) keys.push(key);
    }
  } catch {
    // Unreadable storage holds nothing we can list.
  }
  return keys;
}

/** A JSON array stored under a key; missing or unparsable reads as empty. */
export function readLocalArray(key: string): unknown[] {
  try {
    const value: unknown = JSON.parse(readLocal(key) ?? '[]');
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}
