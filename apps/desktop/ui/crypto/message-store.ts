// The local store of already decrypted texts (IndexedDB "tesmora-message-history"). A ratchet
// message key works once; this store is what keeps such a message readable across reloads.
// Records are sealed under a key derived from the identity secret.
import { HISTORY_DATABASE, HISTORY_DATABASE_VERSION, HISTORY_OBJECT_STORE } from './constants';
import { fromBase64 } from './encoding';
import { deriveHistoryKey } from './hkdf';
import { openHistoryRecord, sealHistoryRecord } from './history-record';
import { loadDeviceIdentity } from './identity';
import { ensureCryptoLibrary } from './sodium';

let opening: Promise<IDBDatabase> | null = null;

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('Message history store operation failed'));
  });
}

function openDatabase(): Promise<IDBDatabase> {
  if (!opening) {
    opening = new Promise<IDBDatabase>((resolve, reject) => {
      const factory = globalThis.indexedDB;
      if (!factory) {
        reject(new Error('IndexedDB is not available in this environment'));
        return;
      }
      const request = factory.open(HISTORY_DATABASE, HISTORY_DATABASE_VERSION);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(HISTORY_OBJECT_STORE)) {
          request.result.createObjectStore(HISTORY_OBJECT_STORE, { keyPath: 'id' });
        }
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error ?? new Error('Failed to open the message history database'));
    });
    // A failed open is forgotten so that a later call can try again.
    opening.catch(() => {
      opening = null;
    });
  }
  return opening;
}

async function objectStore(mode: IDBTransactionMode): Promise<IDBObjectStore> {
  const database = await openDatabase();
  return database.transaction(HISTORY_OBJECT_STORE, mode).objectStore(HISTORY_OBJECT_STORE);
}

async function historyKey(): Promise<Uint8Array> {
  const identity = loadDeviceIdentity();
  if (!identity) throw new Error('No device identity to seal message history with.');
  await ensureCryptoLibrary();
  return deriveHistoryKey(fromBase64(identity.privateKey));
}

/** The stored text for a message (or attachment key) id; null when absent or unreadable. */
export async function getDecrypted(id: string): Promise<string | null> {
  try {
    const record = await requestResult((await objectStore('readonly')).get(id));
    if (record === undefined) return null;
    return openHistoryRecord(record, await historyKey());
  } catch {
    return null;
  }
}

export async function putDecrypted(id: string, text: string): Promise<void> {
  try {
    const record = sealHistoryRecord(id, text, await historyKey());
    await requestResult((await objectStore('readwrite')).put(record));
  } catch (error) {
    console.warn('Failed to cache a decrypted message locally (it will need to be re-decrypted next time):', error);
  }
}

export async function deleteDecrypted(id: string): Promise<void> {
  try {
    await requestResult((await objectStore('readwrite')).delete(id));
  } catch {
    // Nothing to forget.
  }
}

/** Empties the store; failures propagate to the caller. */
export async function clearDecryptedMessageStore(): Promise<void> {
  await requestResult((await objectStore('readwrite')).clear());
}
