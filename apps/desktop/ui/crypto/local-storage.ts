// Where this subsystem keeps its key material (identity, prekeys, ratchet sessions): a small
// key-value store, by default the web view's local storage under the same keys as ever, with an
// in-memory twin for tests that run whole devices without a browser. Reads never throw (an
// unreadable value is absent); writes do throw so callers can tell that key material was not kept.

export interface KeyStore {
  get(key: string): string | null;
  /** Throws when the value could not be stored. */
  set(key: string, value: string): void;
  /** May throw when storage is unusable. */
  remove(key: string): void;
  keys(): string[];
}

function area(): Storage {
  const storage = globalThis.localStorage;
  if (!storage) throw new Error('Local storage is not available.');
  return storage;
}

/** The web view's local storage. */
export const browserKeyStore: KeyStore = {
  get: (key) => area().getItem(key),
  set: (key, value) => area().setItem(key, value),
  remove: (key) => area().removeItem(key),
  keys: () => {
    const storage = area();
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i += 1) {
      const key = storage.key(i);
      if (key !== null) keys.push(key);
    }
    return keys;
  },
};

/** A store that lives as long as the object: one per simulated device. */
export function createMemoryKeyStore(): KeyStore & { size(): number } {
  const values = new Map<string, string>();
  return {
    get: (key) => values.get(key) ?? null,
    set: (key, value) => void values.set(key, String(value)),
    remove: (key) => void values.delete(key),
    keys: () => [...values.keys()],
    size: () => [...values.values()].reduce((total, value) => total + value.length, 0),
  };
}

let active: KeyStore = browserKeyStore;

/** Puts this window's key material in another store (tests); the browser store is the default. */
export function useKeyStore(store: KeyStore): void {
  active = store;
}

export function keyStore(): KeyStore {
  return active;
}

export function readLocal(key: string): string | null {
  try {
    return active.get(key);
  } catch {
    return null;
  }
}

/** Throws when the value could not be stored. */
export function writeLocal(key: string, value: string): void {
  active.set(key, value);
}

export function removeLocal(key: string): void {
  try {
    active.remove(key);
  } catch {
    // Nothing that could be removed.
  }
}

/** Every stored key that begins with the prefix; empty when storage cannot be read. */
export function localKeysWithPrefix(prefix: string): string[] {
  try {
    return active.keys().filter((key) => key.startsWith(prefix));
  } catch {
    return [];
  }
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
