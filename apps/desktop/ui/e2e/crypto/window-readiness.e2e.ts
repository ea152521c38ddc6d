// Encryption readiness in the real desktop window: a signed-in window registers its device and
// publishes its prekeys; a fresh window of an account with a key backup shows the recovery prompt
// and recovers the backed-up key with its passphrase.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { toBase64 } from '../../crypto/encoding';
import { argon2idHasher, encryptKeyBackupBlob, keyBackupKdfParams } from '../../crypto/key-backup-format';
import { generateBoxKeyPair, randomBytes } from '../../crypto/random';
import { ensureCryptoLibrary, sodium } from '../../crypto/sodium';
import { registerAccount } from '../support/accounts';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';

const PAGE_URL = 'tesmora://app/index.html';
let server: ReferenceServer;
let session: DesktopSession;

beforeAll(async () => {
  await ensureCryptoLibrary();
  server = await startReferenceServer();
  session = await startDesktopSession();
});
afterAll(async () => {
  await session?.stop();
  await server?.stop();
});

async function api<T>(token: string, method: string, path: string, body?: unknown): Promise<T> {
  const answer = await fetch(`${server.origin}/api/v1${path}`, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${await answer.text()}`);
  return (await answer.json().catch(() => null)) as T;
}

type Account = Awaited<ReturnType<typeof registerAccount>>;

/** A fresh page profile signed in as the account, the way the sign-in screen leaves it. */
async function openSignedIn(account: Account): Promise<void> {
  const storage = {
    tesmora_server_url: server.origin,
    token: account.token,
    refresh_token: account.refreshToken,
    user: JSON.stringify(account.user),
  };
  await session.driver.run(`
    localStorage.clear();
    indexedDB.deleteDatabase('tesmora-message-history');
    for (const [key, value] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(key, value);`);
  await session.driver.navigate(PAGE_URL);
  await session.driver.run(`while (document.readyState !== 'complete') await new Promise((r) => setTimeout(r, 50));`);
}

const pageText = () => session.driver.run<string>('return document.body.innerText;');
const storedDeviceId = () =>
  session.driver.run<string | null>(`return localStorage.getItem('tesmora_e2ee_device_id');`);

async function prekeyState(account: Account, deviceId: string) {
  return api<{ unconsumed_one_time_prekeys: number; has_signed_prekey: boolean }>(
    account.token,
    'GET',
    `/users/me/devices/${deviceId}/prekeys/count`,
  );
}

describe('encryption readiness in the desktop window', () => {
  it('registers the signed-in device and publishes its prekeys', async () => {
    const account = await registerAccount(server.origin);
    await openSignedIn(account);
    await expect.poll(storedDeviceId, { timeout: 20_000 }).not.toBeNull();
    const deviceId = (await storedDeviceId())!;
    const devices = await api<{ id: string; device_label: string }[]>(account.token, 'GET', '/users/me/devices');
    expect(devices.map((device) => device.id)).toEqual([deviceId]);
    expect(devices[0].device_label).toMatch(/ - /);
    await expect
      .poll(() => prekeyState(account, deviceId), { timeout: 20_000 })
      .toEqual({ unconsumed_one_time_prekeys: 20, has_signed_prekey: true });
  });

  it('offers recovery on a fresh device of an account with a backup, and recovers with the passphrase', async () => {
    const account = await registerAccount(server.origin);
    const passphrase = 'window recovery passphrase';
    const pair = generateBoxKeyPair();
    const publicKey = toBase64(pair.publicKey);
    const registered = await api<{ id: string }>(account.token, 'POST', '/users/me/devices', {
      public_key: publicKey,
      device_label: 'Earlier device',
    });
    const salt = randomBytes(16);
    const params = keyBackupKdfParams(3, 268_435_456);
    const key = argon2idHasher(new TextEncoder().encode(passphrase), salt, params.opslimit, params.memlimit);
    const blob = encryptKeyBackupBlob(
      { privateKey: toBase64(pair.secretKey), publicKey, deviceId: registered.id },
      key,
    );
    sodium().memzero(key);
    await api(account.token, 'PUT', '/users/me/key-backup', {
      encrypted_blob: blob,
      salt: toBase64(salt),
      kdf_params: params,
    });

    await openSignedIn(account);
    await expect.poll(pageText, { timeout: 20_000 }).toContain('> Encrypted messaging on this device');
    expect(await pageText()).toContain('This account has a recovery backup set up.');
    expect(await storedDeviceId()).toBeNull();

    await session.driver.run(`
      const button = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
      button('I have my recovery passphrase').click();
      await new Promise((r) => setTimeout(r, 50));
      const field = document.getElementById('recovery-passphrase');
      field.value = ${JSON.stringify(passphrase)};
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => setTimeout(r, 50));
      button('Recover my key').click();`);
    await expect.poll(storedDeviceId, { timeout: 30_000 }).toBe(registered.id);
    await expect.poll(pageText).not.toContain('> Encrypted messaging on this device');
    const devices = await api<{ id: string }[]>(account.token, 'GET', '/users/me/devices');
    expect(devices.map((device) => device.id)).toEqual([registered.id]);
    await expect
      .poll(() => prekeyState(account, registered.id), { timeout: 20_000 })
      .toEqual({ unconsumed_one_time_prekeys: 20, has_signed_prekey: true });
  });
});
