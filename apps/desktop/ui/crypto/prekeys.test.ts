// @vitest-environment jsdom
// Prekey maintenance, one-time prekey bookkeeping and the export/import used by the key backup.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  HELD_ONE_TIME_PREKEY_LIFETIME_MS,
  STORAGE_HELD_ONE_TIME_PREKEYS,
  STORAGE_ONE_TIME_PREKEYS,
  STORAGE_RETIRED_SIGNED_PREKEYS,
  STORAGE_SESSION_PREFIX,
  STORAGE_SIGNED_PREKEY_CREATED_AT,
  STORAGE_SIGNED_PREKEY_PUBLIC_KEY,
} from './constants';
import { fromBase64 } from './encoding';
import { DeviceSetupError } from './errors';
import {
  clearRatchetMaterial,
  currentSignedPrekey,
  exportRatchetIdentity,
  hasOneTimePrekey,
  holdOneTimePrekey,
  importRatchetIdentity,
  retiredSignedPrekeys,
  runPrekeyMaintenance,
  storedOneTimePrekeys,
  takeOneTimePrekey,
} from './prekeys';
import { sodium, ensureCryptoLibrary } from './sodium';
import { FakeApi } from './testing/fake-api';
import { storeIdentity } from './testing/local-device';
import { newKeyPair } from './testing/sessions';

const DEVICE = 'dev-1';
const BASE = `/api/v1/users/me/devices/${DEVICE}`;
let api: FakeApi;
let serverCount = 0;

beforeAll(async () => {
  await ensureCryptoLibrary();
});
beforeEach(() => {
  localStorage.clear();
  storeIdentity(newKeyPair(), DEVICE);
  serverCount = 0;
  api = new FakeApi()
    .on(`PUT ${BASE}/signing-key`, { status: 200, body: {} })
    .on(`POST ${BASE}/prekeys`, { status: 201, body: {} })
    .on(`GET ${BASE}/prekeys/count`, () => ({
      status: 200,
      body: { unconsumed_one_time_prekeys: serverCount, has_signed_prekey: true },
    }));
});
afterEach(() => vi.restoreAllMocks());

const pairs = (count: number, tag: string) =>
  Array.from({ length: count }, (_, i) => ({ publicKey: `${tag}-pub-${i}`, privateKey: `${tag}-priv-${i}` }));

describe('prekey maintenance', () => {
  it('first run: signing key, one signed prekey, the counts, then 20 one-time prekeys', async () => {
    await runPrekeyMaintenance();
    expect(api.lines()).toEqual([
      `PUT ${BASE}/signing-key`,
      `POST ${BASE}/prekeys`,
      `GET ${BASE}/prekeys/count`,
      `POST ${BASE}/prekeys`,
    ]);
    const signingKey = (api.requests[0].body as { signing_public_key: string }).signing_public_key;
    const [signed] = (api.requests[1].body as { prekeys: Record<string, string>[] }).prekeys;
    expect(signed.key_type).toBe('signed');
    expect(
      sodium().crypto_sign_verify_detached(
        fromBase64(signed.signature),
        fromBase64(signed.public_key),
        fromBase64(signingKey),
      ),
    ).toBe(true);
    const oneTime = (api.requests[3].body as { prekeys: Record<string, unknown>[] }).prekeys;
    expect(oneTime).toHaveLength(20);
    expect(oneTime.every((entry) => entry.key_type === 'one_time' && !('signature' in entry))).toBe(true);
    expect(storedOneTimePrekeys().map((pair) => pair.publicKey)).toEqual(oneTime.map((entry) => entry.public_key));
  });

  it('a second run within a week with both counts high only asks for the counts', async () => {
    await runPrekeyMaintenance();
    serverCount = 20;
    api.requests.length = 0;
    await runPrekeyMaintenance();
    expect(api.lines()).toEqual([`GET ${BASE}/prekeys/count`]);
  });

  it.each([
    ['the server runs low while the device holds 150', 9, 150, 170],
    ['the device itself runs low', 50, 5, 25],
    ['the list would pass 200 (the oldest are dropped)', 3, 195, 200],
  ])('refills when %s', async (_name, server, held, expectedHeld) => {
    await runPrekeyMaintenance();
    localStorage.setItem(STORAGE_ONE_TIME_PREKEYS, JSON.stringify(pairs(held, 'old')));
    serverCount = server;
    api.requests.length = 0;
    await runPrekeyMaintenance();
    const uploaded = (api.requests[1].body as { prekeys: { public_key: string }[] }).prekeys.map((e) => e.public_key);
    expect(uploaded).toHaveLength(20);
    const stored = storedOneTimePrekeys().map((pair) => pair.publicKey);
    expect(stored).toHaveLength(expectedHeld);
    expect(stored.slice(-20)).toEqual(uploaded);
    if (held + 20 > 200) expect(stored[0]).toBe(`old-pub-${held + 20 - 200}`);
  });

  it('keeps the three most recently retired signed prekeys, newest first', async () => {
    const seen: string[] = [];
    for (let rotation = 0; rotation < 5; rotation += 1) {
      localStorage.setItem(STORAGE_SIGNED_PREKEY_CREATED_AT, String(Date.now() - 604_800_000));
      await runPrekeyMaintenance();
      seen.push(currentSignedPrekey()!.publicKey);
    }
    expect(retiredSignedPrekeys().map((pair) => pair.publicKey)).toEqual([seen[3], seen[2], seen[1]]);
    localStorage.setItem(STORAGE_SIGNED_PREKEY_CREATED_AT, String(Date.now() - 604_799_000));
    await runPrekeyMaintenance();
    expect(currentSignedPrekey()!.publicKey).toBe(seen[4]);
  });

  it('rotates a signed prekey whose creation time is not a number', async () => {
    await runPrekeyMaintenance();
    const first = currentSignedPrekey()!.publicKey;
    localStorage.setItem(STORAGE_SIGNED_PREKEY_CREATED_AT, 'yesterday');
    await runPrekeyMaintenance();
    expect(currentSignedPrekey()!.publicKey).not.toBe(first);
  });

  it('fails with the storage message when the signing key cannot be stored', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const failure = await runPrekeyMaintenance().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(DeviceSetupError);
    expect((failure as Error).message).toBe(
      'This device cannot store its ratchet signing key (local storage is unavailable, full, or disabled).',
    );
    expect(api.requests).toHaveLength(0);
  });
});

describe('one-time prekeys and the exported material', () => {
  it('takes a one-time prekey once', () => {
    const key = newKeyPair();
    localStorage.setItem(STORAGE_ONE_TIME_PREKEYS, JSON.stringify([key, ...pairs(2, 'x')]));
    expect(takeOneTimePrekey(key.publicKey)).toEqual(fromBase64(key.privateKey));
    expect(takeOneTimePrekey(key.publicKey)).toBeNull();
    expect(storedOneTimePrekeys()).toHaveLength(2);
  });

  it('holds a one-time prekey for a racing session for a bounded time, and a real answer then takes it', () => {
    const [held, expiring, unused] = [newKeyPair(), newKeyPair(), newKeyPair()];
    localStorage.setItem(STORAGE_ONE_TIME_PREKEYS, JSON.stringify([held, expiring, unused]));
    const now = 1_000_000_000;
    vi.spyOn(Date, 'now').mockReturnValue(now);
    expect(holdOneTimePrekey(expiring.publicKey, now - HELD_ONE_TIME_PREKEY_LIFETIME_MS + 1)).toEqual(
      fromBase64(expiring.privateKey),
    );
    for (let read = 0; read < 2; read += 1)
      expect(holdOneTimePrekey(held.publicKey, now)).toEqual(fromBase64(held.privateKey));
    expect(storedOneTimePrekeys()).toEqual([unused]);
    expect([held, expiring, unused].map((pair) => hasOneTimePrekey(pair.publicKey))).toEqual([true, true, true]);
    // The first held key reaches its lifetime: reading the list forgets it.
    vi.spyOn(Date, 'now').mockReturnValue(now + 1);
    expect(hasOneTimePrekey(expiring.publicKey)).toBe(false);
    expect(holdOneTimePrekey(expiring.publicKey, now + 1)).toBeNull();
    expect(JSON.parse(localStorage.getItem(STORAGE_HELD_ONE_TIME_PREKEYS)!)).toEqual([{ ...held, heldAt: now }]);
    expect(takeOneTimePrekey(held.publicKey)).toEqual(fromBase64(held.privateKey));
    expect(hasOneTimePrekey(held.publicKey)).toBe(false);
    expect(holdOneTimePrekey(held.publicKey, now)).toBeNull();
  });

  it('exports nothing before a signed prekey exists', () => {
    expect(exportRatchetIdentity()).toBeNull();
  });

  it('imports material without duplicates and keeps the newest 200', async () => {
    await runPrekeyMaintenance();
    const exported = exportRatchetIdentity()!;
    localStorage.setItem(STORAGE_ONE_TIME_PREKEYS, JSON.stringify(pairs(150, 'own')));
    importRatchetIdentity({ ...exported, oneTimePrekeys: [...pairs(10, 'own'), ...pairs(100, 'backup')] });
    const stored = storedOneTimePrekeys().map((pair) => pair.publicKey);
    expect(new Set(stored).size).toBe(stored.length);
    expect(stored).toHaveLength(200);
    expect(stored[0]).toBe('own-pub-50');
    expect(stored.at(-1)).toBe('backup-pub-99');
    expect(localStorage.getItem(STORAGE_SIGNED_PREKEY_PUBLIC_KEY)).toBe(exported.signedPrekeyPublicKey);
  });

  it('logs and writes nothing for incomplete material', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    importRatchetIdentity({ signingPublicKey: 'x' } as never);
    expect(warn).toHaveBeenCalledWith(
      "Failed to import recovered ratchet identity material (falling back to this device's own):",
      expect.any(Error),
    );
    expect(localStorage.getItem(STORAGE_SIGNED_PREKEY_PUBLIC_KEY)).toBeNull();
  });

  it('clears all prekey material and every stored session', async () => {
    await runPrekeyMaintenance();
    localStorage.setItem(STORAGE_RETIRED_SIGNED_PREKEYS, JSON.stringify(pairs(1, 'r')));
    localStorage.setItem(`${STORAGE_SESSION_PREFIX}peer-1`, '{}');
    holdOneTimePrekey(storedOneTimePrekeys()[0].publicKey);
    localStorage.setItem('unrelated', 'kept');
    clearRatchetMaterial();
    expect(Object.keys(localStorage).filter((key) => key.startsWith('tesmora_ratchet'))).toEqual([]);
    expect(localStorage.getItem('unrelated')).toBe('kept');
  });
});
