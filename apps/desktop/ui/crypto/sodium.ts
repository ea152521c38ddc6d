// Access to libsodium. The library (a WebAssembly build) is loaded on first use; every function
// of this subsystem that calls into it runs only after `ensureCryptoLibrary` (or
// `waitForCryptoLibrary`) has settled successfully.
import type sodiumModule from 'libsodium-wrappers-sumo';
import { TIMEOUT_CRYPTO_LIBRARY_MS } from './constants';
import { CryptoLibraryError } from './errors';

export type Sodium = typeof sodiumModule;

let loaded: Sodium | null = null;
let loading: Promise<Sodium> | null = null;
let ensuring: Promise<void> | null = null;

function load(): Promise<Sodium> {
  if (!loading) {
    loading = import('libsodium-wrappers-sumo')
      .then(async (module) => {
        await module.default.ready;
        loaded = module.default;
        return loaded;
      })
      .catch((error: unknown) => {
        loading = null;
        throw error;
      });
  }
  return loading;
}

/** The initialised library. Throws `CryptoLibraryError` when it has not finished loading. */
export function sodium(): Sodium {
  if (!loaded) throw new CryptoLibraryError();
  return loaded;
}

/** Waits for the library with no time limit (background work that may wait). */
export async function waitForCryptoLibrary(): Promise<void> {
  await load();
}

/**
 * Waits at most 8 s for the library. Concurrent callers share one wait; a failed wait is
 * forgotten so that the next call tries again.
 */
export function ensureCryptoLibrary(): Promise<void> {
  if (loaded) return Promise.resolve();
  if (!ensuring) {
    ensuring = new Promise<void>((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new CryptoLibraryError('The encryption library took too long to load.')),
        TIMEOUT_CRYPTO_LIBRARY_MS,
      );
      load().then(
        () => {
          clearTimeout(timer);
          resolve();
        },
        () => {
          clearTimeout(timer);
          reject(new CryptoLibraryError());
        },
      );
    }).catch((error: unknown) => {
      ensuring = null;
      throw error;
    });
  }
  return ensuring;
}
