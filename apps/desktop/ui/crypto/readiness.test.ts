// @vitest-environment jsdom
// The readiness sequence: reuse, creation, the recovery-prompt decision with its retries, the
// account-switch wipe, and the operations the prompt and settings call.
import 'fake-indexeddb/auto';
import { get } from 'svelte/store';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_DEVICE_ID, STORAGE_OWNER_USER_ID, STORAGE_SIGNING_PUBLIC_KEY } from './constants';
import { DeviceSetupError } from './errors';
import { clearDeviceIdentity, loadDeviceIdentity } from './identity';
import { getDecrypted, putDecrypted } from './message-store';
import { forgetPickleKey } from './pickle';
import { randomBytes, wipeRandomPool } from './random';
import {
  adoptRecoveredIdentity,
  completeSetupWithIdentity,
  e2eDeviceIdentity,
  e2eRecoveryCheckError,
  e2eRecoveryPromptVisible,
  resetEncryptionReadiness,
  retryRecoveryCheck,
  whenEncryptionReady,
} from './readiness';
import { ensureCryptoLibrary } from './sodium';
import { FakeApi } from './testing/fake-api';
import { storeIdentity } from './testing/local-device';
import { newKeyPair } from './testing/sessions';

vi.mock('./pickle', async (original) => {
  const actual = await original<typeof import('./pickle')>();
  return { ...actual, forgetPickleKey: vi.fn(actual.forgetPickleKey) };
});

const KEY_BACKUP = 'GET /api/v1/users/me/key-backup';
/** Settles pending promise callbacks and short timers. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 150));
const REGISTER = 'POST /api/v1/users/me/devices';
let api: FakeApi;

beforeAll(async () => {
  await ensureCryptoLibrary();
});
beforeEach(() => {
  resetEncryptionReadiness();
  clearDeviceIdentity();
  localStorage.clear();
  localStorage.setItem('user', JSON.stringify({ id: 'user-b', username: 'b' }));
  api = new FakeApi()
    .on(REGISTER, { status: 201, body: { id: 'new-device' } })
    .on('PUT /api/v1/users/me/devices/*', { status: 200, body: {} })
    .on('POST /api/v1/users/me/devices/*', { status: 201, body: {} })
    .on('GET /api/v1/users/me/devices/*', {
      status: 200,
      body: { unconsumed_one_time_prekeys: 20, has_signed_prekey: true },
    });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(async () => {
  // Background prekey maintenance finishes against the fake before the real fetch returns.
  await settle();
  vi.restoreAllMocks();
});

describe('whenEncryptionReady', () => {
  it('reuses a stored identity without asking about a backup', async () => {
    const keys = newKeyPair();
    storeIdentity(keys, 'kept-device');
    const identity = await whenEncryptionReady();
    expect(identity).toEqual({ ...keys, deviceId: 'kept-device' });
    expect(get(e2eDeviceIdentity)).toEqual(identity);
    expect(api.lines()).not.toContain(KEY_BACKUP);
    expect(whenEncryptionReady()).toBe(whenEncryptionReady());
  });

  it('creates and registers a device when there is neither identity nor backup', async () => {
    const identity = await whenEncryptionReady();
    expect(identity.deviceId).toBe('new-device');
    expect(api.lines().slice(0, 2)).toEqual([KEY_BACKUP, REGISTER]);
    const registration = api.requests[1].body as { public_key: string; device_label: string };
    expect(registration.public_key).toBe(identity.publicKey);
    expect(registration.device_label).toMatch(/ - /);
    expect(loadDeviceIdentity()).toEqual(identity);
    expect(localStorage.getItem(STORAGE_OWNER_USER_ID)).toBe('user-b');
    await vi.waitFor(() => expect(localStorage.getItem(STORAGE_SIGNING_PUBLIC_KEY)).not.toBeNull());
  });

  it('rejects with the registration failure', async () => {
    api.on(REGISTER, { status: 400, body: { error: 'Too many devices' } });
    const failure = await whenEncryptionReady().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(DeviceSetupError);
    expect((failure as Error).message).toBe('Failed to register this device: Too many devices');
    await expect(whenEncryptionReady()).rejects.toBe(failure);
  });

  it('shows the recovery prompt when a backup exists, and becomes ready through it', async () => {
    api.on(KEY_BACKUP, { status: 200, body: { encrypted_blob: 'x', salt: 'y', kdf_params: {} } });
    let resolved = false;
    const ready = whenEncryptionReady().then((identity) => (resolved = !!identity));
    await vi.waitFor(() => expect(get(e2eRecoveryPromptVisible)).toBe(true));
    expect(resolved).toBe(false);
    const identity = { ...newKeyPair(), deviceId: 'recovered' };
    completeSetupWithIdentity(identity);
    await ready;
    expect(get(e2eRecoveryPromptVisible)).toBe(false);
    expect(get(e2eDeviceIdentity)).toEqual(identity);
  });

  it('retries a failed backup check twice, then shows the error until "Try again"', async () => {
    api.on(KEY_BACKUP, { status: 503, body: { error: 'Backup service down' } });
    void whenEncryptionReady();
    await vi.waitFor(() => expect(get(e2eRecoveryCheckError)).toBe('Backup service down'), { timeout: 5000 });
    expect(api.lines().filter((line) => line === KEY_BACKUP)).toHaveLength(3);
    api.on(KEY_BACKUP, { status: 404 });
    retryRecoveryCheck();
    expect(get(e2eRecoveryCheckError)).toBeNull();
    expect((await whenEncryptionReady()).deviceId).toBe('new-device');
  });

  it('lets account settings adopt a recovered identity while the prompt is pending', async () => {
    api.on(KEY_BACKUP, { status: 200, body: {} });
    const ready = whenEncryptionReady();
    await vi.waitFor(() => expect(get(e2eRecoveryPromptVisible)).toBe(true));
    const identity = { ...newKeyPair(), deviceId: 'adopted' };
    adoptRecoveredIdentity(identity);
    await expect(ready).resolves.toEqual(identity);
    await expect(whenEncryptionReady()).resolves.toEqual(identity);
  });

  it('starts afresh after a reset (sign-out), with the pickle key forgotten, and reuses the stored identity', async () => {
    const first = await whenEncryptionReady();
    vi.mocked(forgetPickleKey).mockClear();
    resetEncryptionReadiness();
    expect(forgetPickleKey).toHaveBeenCalledOnce();
    expect(get(e2eDeviceIdentity)).toBeNull();
    api.requests.length = 0;
    expect(await whenEncryptionReady()).toEqual(first);
    expect(api.lines()).not.toContain(REGISTER);
  });
});

describe('account switch on a shared installation', () => {
  it("wipes the previous account's identity, ratchet material, random bytes and pickle key held, and decrypted texts first", async () => {
    storeIdentity(newKeyPair(), 'device-of-a');
    localStorage.setItem(STORAGE_OWNER_USER_ID, 'user-a');
    localStorage.setItem(STORAGE_SIGNING_PUBLIC_KEY, 'a-signing-key');
    localStorage.setItem('tesmora_ratchet_session_peer', '{}');
    localStorage.setItem('user', JSON.stringify({ id: 'user-a' }));
    await putDecrypted('message-of-a', 'secret of a');
    expect(await getDecrypted('message-of-a')).toBe('secret of a');
    // Random bytes drawn ahead while user-a was signed in, plenty for user-b's new keys.
    wipeRandomPool();
    randomBytes(24);
    const platformDraws = vi.spyOn(globalThis.crypto, 'getRandomValues');
    vi.mocked(forgetPickleKey).mockClear();

    localStorage.setItem('user', JSON.stringify({ id: 'user-b' }));
    const identity = await whenEncryptionReady();
    expect(platformDraws).toHaveBeenCalled();
    expect(forgetPickleKey).toHaveBeenCalled();
    expect(identity.deviceId).toBe('new-device');
    expect(localStorage.getItem('tesmora_ratchet_session_peer')).toBeNull();
    expect(localStorage.getItem(STORAGE_OWNER_USER_ID)).toBe('user-b');
    expect(await getDecrypted('message-of-a')).toBeNull();
    await settle();
    expect(localStorage.getItem(STORAGE_DEVICE_ID)).toBe('new-device');
  });

  it('accepts a stored identity without an owner for any user', async () => {
    storeIdentity(newKeyPair(), 'ownerless');
    expect((await whenEncryptionReady()).deviceId).toBe('ownerless');
  });
});
