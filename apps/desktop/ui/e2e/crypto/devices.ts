// Several client installations (and windows) in one test process. Each installation has its own
// local storage, IndexedDB and network hook; each window has its own copy of the client modules.
// The page-wide globals the client reads (localStorage, indexedDB, fetch) dispatch to whichever
// installation is running the current call chain, tracked with AsyncLocalStorage so that
// background work (backups, timers) stays with the installation that started it.
import { AsyncLocalStorage } from 'node:async_hooks';
import { IDBFactory } from 'fake-indexeddb';
import { vi } from 'vitest';

class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>();
  get length(): number {
    return this.items.size;
  }
  clear(): void {
    this.items.clear();
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  keys(): string[] {
    return [...this.items.keys()];
  }
}

export interface Installation {
  name: string;
  localStorage: MemoryStorage;
  sessionStorage: MemoryStorage;
  indexedDB: IDBFactory;
  /** The installation's network; tests replace it to inject failures. */
  fetch: typeof fetch;
}

const current = new AsyncLocalStorage<Installation>();
/** The process's own network, unaffected by any installation's hook. */
export const realFetch: typeof fetch = globalThis.fetch.bind(globalThis);

function installation(): Installation {
  const active = current.getStore();
  if (!active) throw new Error('No client installation is active for this call.');
  return active;
}

function dispatchingStorage(area: 'localStorage' | 'sessionStorage'): Storage {
  return {
    get length() {
      return installation()[area].length;
    },
    clear: () => installation()[area].clear(),
    getItem: (key) => installation()[area].getItem(key),
    key: (index) => installation()[area].key(index),
    removeItem: (key) => installation()[area].removeItem(key),
    setItem: (key, value) => installation()[area].setItem(key, value),
  };
}

/** Points the page globals at the active installation; call once per suite. */
export function installDispatchingGlobals(): void {
  vi.stubGlobal('localStorage', dispatchingStorage('localStorage'));
  vi.stubGlobal('sessionStorage', dispatchingStorage('sessionStorage'));
  vi.stubGlobal('indexedDB', {
    open: (name: string, version?: number) => installation().indexedDB.open(name, version),
    deleteDatabase: (name: string) => installation().indexedDB.deleteDatabase(name),
    cmp: (a: unknown, b: unknown) => installation().indexedDB.cmp(a, b),
    databases: () => installation().indexedDB.databases(),
  });
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
    const active = current.getStore();
    return active ? active.fetch(input, init) : realFetch(input, init);
  });
}

export function newInstallation(name: string): Installation {
  return {
    name,
    localStorage: new MemoryStorage(),
    sessionStorage: new MemoryStorage(),
    indexedDB: new IDBFactory(),
    fetch: realFetch,
  };
}

async function loadClientModules() {
  return {
    core: await import('../../core/api'),
    readiness: await import('../../crypto/readiness'),
    identity: await import('../../crypto/identity'),
    prekeys: await import('../../crypto/prekeys'),
    registry: await import('../../crypto/device-registry'),
    sessions: await import('../../crypto/session-manager'),
    sessionStore: await import('../../crypto/session-store'),
    envelopes: await import('../../crypto/envelopes'),
    display: await import('../../crypto/display'),
    keyBackup: await import('../../crypto/key-backup'),
    messageStore: await import('../../crypto/message-store'),
    ratchetFormat: await import('../../crypto/ratchet-format'),
    ratchet: await import('../../crypto/ratchet'),
  };
}

export type ClientModules = Awaited<ReturnType<typeof loadClientModules>>;

/** One window of an installation: its own module instances over the installation's storage. */
export interface ClientWindow {
  installation: Installation;
  /** Runs `action` as this window, with its modules. */
  run<T>(action: (client: ClientModules) => Promise<T> | T): Promise<T>;
}

export async function openWindow(target: Installation): Promise<ClientWindow> {
  vi.resetModules();
  const modules = await current.run(target, loadClientModules);
  return {
    installation: target,
    run: (action) => current.run(target, async () => action(modules)),
  };
}

export interface SignedInUser {
  id: string;
  username: string;
  token: string;
  refreshToken: string;
}

/** Signs the installation in as `user` against the server at `origin`, as the sign-in screen does. */
export async function signIn(window: ClientWindow, origin: string, user: SignedInUser): Promise<void> {
  await window.run(({ core }) => {
    core.setServerUrl(origin);
    core.storeTokens(user.token, user.refreshToken);
    core.storeUser({ id: user.id, username: user.username });
  });
}
