// Web Storage access that never throws: a storage the engine refuses behaves like an empty one.

type StorageArea = 'localStorage' | 'sessionStorage';

function area(name: StorageArea): Storage | null {
  try {
    return globalThis[name] ?? null;
  } catch {
    return null;
  }
}

export function readItem(key: string, from: StorageArea = 'localStorage'): string | null {
  try {
    return area(from)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string, to: StorageArea = 'localStorage'): void {
  area(to)?.setItem(key, value);
}

export function removeItem(key: string, from: StorageArea = 'localStorage'): void {
  try {
    area(from)?.removeItem(key);
  } catch {
    // Nothing stored that could be removed.
  }
}
