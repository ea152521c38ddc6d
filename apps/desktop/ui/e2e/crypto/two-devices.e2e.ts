// Devices exchanging encrypted messages with all key material, bundles, session backups, the
// consumed-key ledger and key backups going through the real reference server. Each device is a
// separate client installation in this process (own storage, own module instances); the recipient
// entries travel from sender to receiver in memory.
import { get } from 'svelte/store';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { newAccount } from '../support/accounts';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import {
  type ClientModules,
  type ClientWindow,
  installDispatchingGlobals,
  newInstallation,
  openWindow,
  realFetch,
  signIn,
  type SignedInUser,
} from './devices';

let server: ReferenceServer;
/** An invite to one community every test user joins: devices may only reach devices they share a server with. */
let inviteCode: string;

beforeAll(async () => {
  installDispatchingGlobals();
  server = await startReferenceServer();
  const founder = await newVerifiedAccount();
  const community = (await (await api(founder.token, 'POST', '/servers', { name: 'crypto suite' })).json()) as {
    id: string;
  };
  const invite = await api(founder.token, 'POST', `/servers/${community.id}/invites`, {});
  inviteCode = ((await invite.json()) as { code: string }).code;
});
afterAll(async () => {
  await server?.stop();
});

/** Registers an account and follows its e-mail verification link (handed out in development mode). */
async function newVerifiedAccount() {
  const details = newAccount();
  const answer = await realFetch(`${server.origin}/api/v1/auth/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(details),
  });
  const body = (await answer.json()) as Record<string, unknown>;
  if (!answer.ok) throw new Error(`registration failed: ${JSON.stringify(body)}`);
  const verified = await realFetch(String(body.dev_verification_link));
  if (!verified.ok) throw new Error(`verification failed: ${verified.status}`);
  return { token: String(body.token), refreshToken: String(body.refresh_token), user: body.user };
}

async function newUser(prefix: string): Promise<SignedInUser> {
  const account = await newVerifiedAccount();
  const user = account.user as { id: string; username: string };
  const joined = await api(account.token, 'POST', `/invites/${inviteCode}`);
  if (!joined.ok) throw new Error(`joining the community failed: ${joined.status}`);
  return {
    id: String(user.id),
    username: `${prefix}-${user.username}`,
    token: account.token,
    refreshToken: account.refreshToken,
  };
}

interface Device {
  window: ClientWindow;
  user: SignedInUser;
  deviceId: string;
  publicKey: string;
  run: ClientWindow['run'];
}

async function api(as: SignedInUser | string, method: string, path: string, body?: unknown): Promise<Response> {
  const token = typeof as === 'string' ? as : as.token;
  return realFetch(`${server.origin}/api/v1${path}`, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

async function serverPrekeyCount(user: SignedInUser, deviceId: string): Promise<number> {
  const answer = (await (await api(user, 'GET', `/users/me/devices/${deviceId}/prekeys/count`)).json()) as {
    unconsumed_one_time_prekeys: number;
  };
  return answer.unconsumed_one_time_prekeys;
}

/** A signed-in installation that finished readiness and published its prekeys. */
async function readyDevice(name: string, user?: SignedInUser): Promise<Device> {
  const owner = user ?? (await newUser(name));
  const window = await openWindow(newInstallation(name));
  await signIn(window, server.origin, owner);
  const identity = await window.run((client) => client.readiness.whenEncryptionReady());
  await expect.poll(() => serverPrekeyCount(owner, identity.deviceId), { timeout: 10_000 }).toBeGreaterThanOrEqual(20);
  return { window, user: owner, deviceId: identity.deviceId, publicKey: identity.publicKey, run: window.run };
}

const listed = (device: Device) => ({ device_id: device.deviceId, public_key: device.publicKey });

/** Encrypts a text for the receivers; gives each receiver's incoming entry. */
async function send(from: Device, text: string, to: Device[]) {
  const { entries } = await from.run((client) => client.envelopes.buildEncryptedPayload(text, to.map(listed)));
  return new Map(
    entries.map((entry) => [
      entry.deviceId,
      { ...entry, senderPublicKey: from.publicKey, senderDeviceId: from.deviceId },
    ]),
  );
}

type Sent = Awaited<ReturnType<typeof send>>;

/** The receiver's own entry decrypted with the session manager: the text or null. */
function receive(to: Device, sent: Sent): Promise<string | null> {
  const entry = sent.get(to.deviceId)!;
  return to.run(async (client) => {
    const message = client.ratchetFormat.parseRatchetMessage(entry.ratchetHeaderJson!, entry.ciphertext, entry.nonce);
    return client.sessions.decryptFromDevice(entry.senderDeviceId, message);
  });
}

/** Lets background backups of every installation finish. */
const settle = (ms = 400) => new Promise((resolve) => setTimeout(resolve, ms));

function storedSession(device: Device, peer: Device) {
  return device.run((client: ClientModules) => client.sessionStore.readStoredSession(peer.deviceId));
}

describe('session start', () => {
  it('runs X3DH with a one-time prekey, which the responder then no longer holds', async () => {
    const alice = await readyDevice('alice');
    const bob = await readyDevice('bob');
    const held = await bob.run((client) => client.prekeys.storedOneTimePrekeys().length);
    const first = await send(alice, 'hello Bob', [alice, bob]);
    const header = JSON.parse(first.get(bob.deviceId)!.ratchetHeaderJson!) as {
      initial: Record<string, string | null>;
    };
    expect(header.initial.usedOneTimePrekeyPublicKey).toEqual(expect.any(String));
    expect(first.get(alice.deviceId)!.ratchetHeaderJson).toBeNull();
    await expect(receive(bob, first)).resolves.toBe('hello Bob');
    expect(await bob.run((client) => client.prekeys.storedOneTimePrekeys().length)).toBe(held - 1);

    const reply = await send(bob, 'hi Alice', [alice]);
    expect(JSON.parse(reply.get(alice.deviceId)!.ratchetHeaderJson!)).not.toHaveProperty('initial');
    await expect(receive(alice, reply)).resolves.toBe('hi Alice');
    expect((await storedSession(alice, bob))!.pendingInitialHeader).toBeNull();
  });

  it('runs X3DH without a one-time prekey once the server has none left', async () => {
    const alice = await readyDevice('alice');
    const bob = await readyDevice('bob');
    // Every bundle hands out one of Bob's one-time prekeys; use them all up (as their owner:
    // anyone else takes only a few an hour).
    while ((await serverPrekeyCount(bob.user, bob.deviceId)) > 0) {
      expect((await api(bob.user, 'GET', `/devices/${bob.deviceId}/prekey-bundle`)).ok).toBe(true);
    }
    const first = await send(alice, 'three DH values', [bob]);
    const header = JSON.parse(first.get(bob.deviceId)!.ratchetHeaderJson!) as { initial: Record<string, unknown> };
    expect(header.initial.usedOneTimePrekeyPublicKey ?? null).toBeNull();
    await expect(receive(bob, first)).resolves.toBe('three DH values');
  });

  it('settles a mutual initiation on the session of the lower identity key', async () => {
    const alice = await readyDevice('alice');
    const bob = await readyDevice('bob');
    const fromAlice = await send(alice, 'Alice first', [bob]);
    const fromBob = await send(bob, 'Bob first', [alice]);
    await expect(receive(bob, fromAlice)).resolves.toBe('Alice first');
    await expect(receive(alice, fromBob)).resolves.toBe('Bob first');

    const bytes = (key: string) => Buffer.from(key, 'base64');
    const [lower, higher] =
      Buffer.compare(bytes(alice.publicKey), bytes(bob.publicKey)) <= 0 ? [alice, bob] : [bob, alice];
    // The lower side kept the session it started; the higher side answers on that same session.
    expect((await storedSession(lower, higher))!.pendingInitialHeader).not.toBeNull();
    expect((await storedSession(higher, lower))!.pendingInitialHeader).toBeNull();
    for (let round = 0; round < 3; round += 1) {
      await expect(receive(lower, await send(higher, `higher ${round}`, [lower]))).resolves.toBe(`higher ${round}`);
      await expect(receive(higher, await send(lower, `lower ${round}`, [higher]))).resolves.toBe(`lower ${round}`);
    }
  });
});

describe('mutual initiation', () => {
  const bytes = (key: string) => Buffer.from(key, 'base64');

  /** The same installation started again: new module instances over the same storage. */
  async function restart(device: Device): Promise<Device> {
    await settle();
    const window = await openWindow(device.window.installation);
    return { ...device, window, run: window.run };
  }

  it.each(['higher', 'lower'])(
    'reads every message of both racing sessions when the %s key sends first, in any order and across restarts',
    async (first) => {
      const one = await readyDevice('racer');
      const two = await readyDevice('racer');
      let [lower, higher] = Buffer.compare(bytes(one.publicKey), bytes(two.publicKey)) <= 0 ? [one, two] : [two, one];
      const fromHigher: Sent[] = [];
      const fromLower: Sent[] = [];
      const sendHigher = async (text: string) => fromHigher.push(await send(higher, text, [lower]));
      const sendLower = async (text: string) => fromLower.push(await send(lower, text, [higher]));

      // Both start a session before either has read anything; the higher side sends on until it reads.
      if (first === 'higher') {
        await sendHigher('H1');
        await sendLower('L1');
      } else {
        await sendLower('L1');
        await sendHigher('H1');
      }
      await sendHigher('H2');
      await sendLower('L2');
      await expect(receive(higher, fromLower[0])).resolves.toBe('L1');
      await sendHigher('H3');
      await sendHigher('H4');

      // The lower side reads one message of the losing session before its own session has
      // received, then (after a restart) the rest in a mixed order.
      await expect(receive(lower, fromHigher[0])).resolves.toBe('H1');
      lower = await restart(lower);
      await expect(receive(lower, fromHigher[2])).resolves.toBe('H3');
      await expect(receive(lower, fromHigher[1])).resolves.toBe('H2');
      await expect(receive(lower, fromHigher[3])).resolves.toBe('H4');
      higher = await restart(higher);
      await expect(receive(higher, fromLower[1])).resolves.toBe('L2');

      // Both settled on the lower side's session and go on talking.
      await sendLower('L3');
      await expect(receive(higher, fromLower[2])).resolves.toBe('L3');
      await sendHigher('H5');
      await expect(receive(lower, fromHigher[4])).resolves.toBe('H5');
    },
  );
});

describe('delivery', () => {
  it('reads out-of-order messages once each and refuses a duplicate', async () => {
    const alice = await readyDevice('alice');
    const bob = await readyDevice('bob');
    const messages = [];
    for (let i = 0; i < 3; i += 1) messages.push(await send(alice, `m${i}`, [bob]));
    await expect(receive(bob, messages[2])).resolves.toBe('m2');
    await expect(receive(bob, messages[0])).resolves.toBe('m0');
    await expect(receive(bob, messages[1])).resolves.toBe('m1');
    const before = JSON.stringify(await storedSession(bob, alice));
    await expect(receive(bob, messages[1])).resolves.toBeNull();
    expect(JSON.stringify(await storedSession(bob, alice))).toBe(before);
  });

  it('accepts a message 1000 keys ahead and refuses one 1001 ahead', async () => {
    const alice = await readyDevice('alice');
    const bob = await readyDevice('bob');
    await expect(receive(bob, await send(alice, 'start', [bob]))).resolves.toBe('start');
    // Alice's later messages are made straight from her stored session: n = 1 .. 1002.
    const far = await alice.run((client) => {
      let state = client.sessionStore.readStoredSession(bob.deviceId)!;
      const made = [];
      for (let n = 1; n <= 1002; n += 1) {
        const step = client.ratchet.ratchetEncrypt(state, `n${n}`);
        state = step.state;
        made.push(step.message);
      }
      return made;
    });
    const deliver = (message: (typeof far)[number]) =>
      bob.run((client) => client.sessions.decryptFromDevice(alice.deviceId, message));
    const before = JSON.stringify(await storedSession(bob, alice));
    await expect(deliver(far[1001])).resolves.toBeNull();
    expect(JSON.stringify(await storedSession(bob, alice))).toBe(before);
    await expect(deliver(far[1000])).resolves.toBe('n1001');
    await expect(deliver(far[1001])).resolves.toBe('n1002');
    await expect(deliver(far[0])).resolves.toBe('n1');
  });
});

describe('session backups', () => {
  it('recovers a session after local storage is lost; a key already used through the ledger stays used', async () => {
    const alice = await readyDevice('alice');
    const bob = await readyDevice('bob');
    const messages = [];
    for (let i = 0; i < 4; i += 1) messages.push(await send(alice, `m${i}`, [bob]));
    await expect(receive(bob, messages[0])).resolves.toBe('m0');
    await expect(receive(bob, messages[3])).resolves.toBe('m3');
    await settle();
    // Bob reads m1 through its skipped key while his backup write fails: only the ledger learns of it.
    bob.window.installation.fetch = (input, init) =>
      init?.method === 'PUT' && String(input).includes('/ratchet-sessions/')
        ? Promise.resolve(new Response(JSON.stringify({ error: 'unavailable' }), { status: 503 }))
        : realFetch(input, init);
    await expect(receive(bob, messages[1])).resolves.toBe('m1');
    bob.window.installation.fetch = realFetch;
    await settle();

    bob.window.installation.localStorage.removeItem(`tesmora_ratchet_session_${alice.deviceId}`);
    await expect(receive(bob, messages[1])).resolves.toBeNull();
    await expect(receive(bob, messages[2])).resolves.toBe('m2');
    await expect(receive(bob, await send(alice, 'after recovery', [bob]))).resolves.toBe('after recovery');
  });

  it('resolves a write conflict against the server stamp', async () => {
    const alice = await readyDevice('alice');
    const bob = await readyDevice('bob');
    await expect(receive(bob, await send(alice, 'one', [bob]))).resolves.toBe('one');
    await settle();
    const path = `/ratchet-sessions/${bob.deviceId}/${alice.deviceId}`;
    const copy = (await (await api(bob.user, 'GET', path)).json()) as Record<string, string>;
    // Another writer (a second window) moves the stamp on.
    const moved = await api(bob.user, 'PUT', path, {
      pickle_ciphertext: copy.pickle_ciphertext,
      pickle_nonce: copy.pickle_nonce,
      expected_updated_at: copy.updated_at,
    });
    expect(moved.ok).toBe(true);
    const stamp = ((await moved.json()) as { updated_at: string }).updated_at;
    expect((await storedSession(bob, alice))!.backupUpdatedAt).not.toBe(stamp);

    await expect(receive(bob, await send(alice, 'two', [bob]))).resolves.toBe('two');
    await settle();
    const latest = (await (await api(bob.user, 'GET', path)).json()) as { updated_at: string };
    expect(latest.updated_at).not.toBe(stamp);
    expect((await storedSession(bob, alice))!.backupUpdatedAt).toBe(latest.updated_at);
  });
});

describe('key backup', () => {
  const PASSPHRASE = 'a long recovery passphrase';

  it('recovers on a fresh device, keeping the device id while it is registered, else as "Recovered device"', async () => {
    const bob = await readyDevice('bob');
    const alice = await readyDevice('alice');
    await alice.run(async (client) => {
      const identity = await client.readiness.whenEncryptionReady();
      await client.keyBackup.createKeyBackup(PASSPHRASE, identity.publicKey, identity.privateKey, identity.deviceId);
    });
    await expect(receive(alice, await send(bob, 'before the loss', [alice]))).resolves.toBe('before the loss');
    await settle();

    const fresh = await openWindow(newInstallation('alice-again'));
    await signIn(fresh, server.origin, alice.user);
    const ready = fresh.run((client) => client.readiness.whenEncryptionReady());
    await expect.poll(() => fresh.run((client) => get(client.readiness.e2eRecoveryPromptVisible))).toBe(true);
    const wrong = await fresh.run((client) => client.keyBackup.recoverFromKeyBackup('not it').catch((e: Error) => e));
    expect(wrong).toMatchObject({
      name: 'KeyBackupPassphraseError',
      message: 'Incorrect passphrase, or the backup is corrupted.',
    });
    const recovered = await fresh.run(async (client) => {
      const identity = await client.keyBackup.recoverFromKeyBackup(PASSPHRASE);
      client.readiness.completeSetupWithIdentity(identity);
      return identity;
    });
    expect(recovered).toEqual({ deviceId: alice.deviceId, publicKey: alice.publicKey, privateKey: expect.any(String) });
    await expect(ready).resolves.toEqual(recovered);
    // The recovered device continues the session from its server backup.
    const again: Device = { ...alice, window: fresh, run: fresh.run };
    await expect(receive(again, await send(bob, 'after the loss', [again]))).resolves.toBe('after the loss');

    await fresh.run((client) => client.registry.removeDevice(alice.deviceId));
    const third = await openWindow(newInstallation('alice-third'));
    await signIn(third, server.origin, alice.user);
    const moved = await third.run((client) => client.keyBackup.recoverFromKeyBackup(PASSPHRASE));
    expect(moved.deviceId).not.toBe(alice.deviceId);
    expect(moved.publicKey).toBe(alice.publicKey);
    const devices = await third.run((client) => client.registry.listDevices());
    expect(devices.find((device) => device.id === moved.deviceId)?.device_label).toBe('Recovered device');
  });
});

describe('one installation', () => {
  it("wipes the previous account's keys when another account signs in", async () => {
    const first = await readyDevice('first');
    const signingKey = () => first.window.installation.localStorage.getItem('tesmora_ratchet_signing_public_key');
    const firstSigningKey = signingKey();
    expect(firstSigningKey).not.toBeNull();
    await first.run((client) => client.messageStore.putDecrypted('old-message', 'old text'));

    const other = await newUser('other');
    await first.run((client) => client.readiness.resetEncryptionReadiness());
    await signIn(first.window, server.origin, other);
    const identity = await first.run((client) => client.readiness.whenEncryptionReady());
    expect(identity.deviceId).not.toBe(first.deviceId);
    expect(await first.run((client) => client.messageStore.getDecrypted('old-message'))).toBeNull();
    const owner = first.window.installation.localStorage.getItem('tesmora_e2ee_owner_user_id');
    expect(owner).toBe(other.id);
    await expect.poll(signingKey).not.toBeNull();
    expect(signingKey()).not.toBe(firstSigningKey);
  });

  it('registers once when two windows set up at the same time', async () => {
    const user = await newUser('windows');
    const installation = newInstallation('shared');
    const one = await openWindow(installation);
    const two = await openWindow(installation);
    await signIn(one, server.origin, user);
    const [a, b] = await Promise.all([
      one.run((client) => client.readiness.whenEncryptionReady()),
      two.run((client) => client.readiness.whenEncryptionReady()),
    ]);
    expect(a).toEqual(b);
    const devices = (await (await api(user, 'GET', '/users/me/devices')).json()) as unknown[];
    expect(devices).toHaveLength(1);
  });
});
