// @vitest-environment jsdom
// The decrypted-message store: sealed records, records of another identity, and clearing.
import 'fake-indexeddb/auto';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { HISTORY_DATABASE, HISTORY_OBJECT_STORE } from './constants';
import { clearDecryptedMessageStore, deleteDecrypted, getDecrypted, putDecrypted } from './message-store';
import { clearDeviceIdentity } from './identity';
import { ensureCryptoLibrary } from './sodium';
import { storeIdentity } from './testing/local-device';
import { newKeyPair } from './testing/sessions';

beforeAll(async () => {
  await ensureCryptoLibrary();
});
beforeEach(async () => {
  clearDeviceIdentity();
  localStorage.clear();
  storeIdentity(newKeyPair(), 'device-1');
  await clearDecryptedMessageStore();
});
afterEach(() => vi.restoreAllMocks());

function rawRecord(id: string): Promise<Record<string, string> | undefined> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(HISTORY_DATABASE, 1);
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const get = request.result.transaction(HISTORY_OBJECT_STORE).objectStore(HISTORY_OBJECT_STORE).get(id);
      get.onsuccess = () => resolve(get.result as Record<string, string> | undefined);
      get.onerror = () => reject(get.error);
    };
  });
}

describe('decrypted-message store', () => {
  it('keeps texts sealed and reads them back, attachment keys under their own id', async () => {
    await putDecrypted('m1', 'first text');
    await putDecrypted('m1:attachment-key', 'a2V5');
    expect(await getDecrypted('m1')).toBe('first text');
    expect(await getDecrypted('m1:attachment-key')).toBe('a2V5');
    const record = await rawRecord('m1');
    expect(Object.keys(record!)).toEqual(['id', 'ciphertext', 'nonce']);
    expect(JSON.stringify(record)).not.toContain('first text');
    await deleteDecrypted('m1');
    expect(await getDecrypted('m1')).toBeNull();
  });

  it('reads records written under another identity as absent', async () => {
    await putDecrypted('m2', 'old identity');
    storeIdentity(newKeyPair(), 'device-1');
    expect(await getDecrypted('m2')).toBeNull();
  });

  it('logs a text it cannot keep', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    localStorage.clear();
    await putDecrypted('m3', 'no identity to seal with');
    expect(warn).toHaveBeenCalledWith(
      'Failed to cache a decrypted message locally (it will need to be re-decrypted next time):',
      expect.any(Error),
    );
  });

  it('empties the store', async () => {
    await putDecrypted('m4', 'to be cleared');
    await clearDecryptedMessageStore();
    expect(await getDecrypted('m4')).toBeNull();
  });
});
