// @vitest-environment jsdom
// Session backups with compare-and-set, recovery from the server copy, and the ledger of consumed
// skipped keys.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { fromBase64 } from './encoding';
import { openPickle, pickleRatchetState } from './pickle';
import { ratchetDecrypt, ratchetEncrypt, type RatchetState } from './ratchet';
import { backupSession, loadOrRecoverSession, persistAfterSkippedKey } from './session-backup';
import { readStoredSession } from './session-store';
import { ensureCryptoLibrary } from './sodium';
import { FakeApi } from './testing/fake-api';
import { storedSessionText, storeIdentity, storeSession } from './testing/local-device';
import { newKeyPair, newSessionPair, type TestKeys } from './testing/sessions';

const DEVICE = 'dev-own';
const PEER = 'dev-peer';
const BACKUP = `/api/v1/ratchet-sessions/${DEVICE}/${PEER}`;
const LEDGER = `${BACKUP}/consumed-skipped-keys`;

let identity: TestKeys;
let api: FakeApi;
let warn: ReturnType<typeof vi.spyOn>;
/** Bob's session after reading message 2 of 3 first, so it holds skipped keys 0 and 1. */
let withSkipped: RatchetState;

beforeAll(async () => {
  await ensureCryptoLibrary();
  identity = newKeyPair();
  const pair = newSessionPair({ bob: identity });
  let alice = pair.alice;
  const messages = [0, 1, 2].map((i) => {
    const sent = ratchetEncrypt(alice, `m${i}`);
    alice = sent.state;
    return sent.message;
  });
  withSkipped = ratchetDecrypt(pair.bob, messages[2])!.state;
});
beforeEach(() => {
  localStorage.clear();
  storeIdentity(identity, DEVICE);
  api = new FakeApi();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

const pickleAnswer = (state: RatchetState, stamp: string) => ({
  status: 200,
  body: { ...serverPickle(state), updated_at: stamp },
});
function serverPickle(state: RatchetState) {
  const pickle = pickleRatchetState(state, fromBase64(identity.privateKey));
  return { pickle_ciphertext: pickle.pickleCiphertext, pickle_nonce: pickle.pickleNonce };
}

describe('backing up', () => {
  it('writes a new session with a null expected stamp and records the new stamp locally', async () => {
    storeSession(PEER, withSkipped);
    api.on(`PUT ${BACKUP}`, (request) => ({ status: 200, body: { ...(request.body as object), updated_at: 's1' } }));
    await backupSession(DEVICE, PEER, withSkipped);
    const body = api.requests[0].body as Record<string, unknown>;
    expect(Object.keys(body)).toEqual(['pickle_ciphertext', 'pickle_nonce', 'expected_updated_at']);
    expect(body.expected_updated_at).toBeNull();
    const opened = openPickle(
      { pickleCiphertext: body.pickle_ciphertext as string, pickleNonce: body.pickle_nonce as string },
      fromBase64(identity.privateKey),
    );
    expect(opened).toEqual(withSkipped);
    expect(readStoredSession(PEER)?.backupUpdatedAt).toBe('s1');
  });

  it('gives up quietly after three conflicts', async () => {
    api
      .on(`PUT ${BACKUP}`, { status: 403, body: { error: 'stale' } })
      .on(`GET ${BACKUP}`, pickleAnswer(withSkipped, 's9'));
    await expect(backupSession(DEVICE, PEER, withSkipped)).resolves.toBeUndefined();
    expect(api.lines()).toEqual([`PUT ${BACKUP}`, `GET ${BACKUP}`, `PUT ${BACKUP}`, `GET ${BACKUP}`, `PUT ${BACKUP}`]);
    expect(warn).toHaveBeenCalledWith(
      'Giving up on backing up this ratchet session after repeated write conflicts (local session is still fine).',
    );
  });

  it('stops at once when the copy vanished after a conflict', async () => {
    api.on(`PUT ${BACKUP}`, { status: 403 });
    await expect(backupSession(DEVICE, PEER, withSkipped)).resolves.toBeUndefined();
    expect(api.lines()).toEqual([`PUT ${BACKUP}`, `GET ${BACKUP}`]);
    expect(warn).not.toHaveBeenCalled();
  });

  it('after a conflict writes the newest local session against the server stamp', async () => {
    const older = { ...withSkipped, sendCount: 0 };
    const newer = { ...withSkipped, sendCount: 5 };
    storeSession(PEER, newer);
    let puts = 0;
    api
      .on(`PUT ${BACKUP}`, (request) =>
        ++puts === 1 ? { status: 403 } : { status: 200, body: { ...(request.body as object), updated_at: 's3' } },
      )
      .on(`GET ${BACKUP}`, pickleAnswer(newer, 's2'));
    await backupSession(DEVICE, PEER, older);
    const second = api.requests[2].body as {
      pickle_ciphertext: string;
      pickle_nonce: string;
      expected_updated_at: string;
    };
    expect(second.expected_updated_at).toBe('s2');
    const written = openPickle(
      { pickleCiphertext: second.pickle_ciphertext, pickleNonce: second.pickle_nonce },
      fromBase64(identity.privateKey),
    ) as RatchetState;
    expect(written.sendCount).toBe(5);
  });

  it('keeps one write in flight per session and coalesces later saves into one write of the newest', async () => {
    const states = [0, 1, 2].map((sendCount) => ({ ...withSkipped, sendCount }));
    let release: () => void = () => undefined;
    const firstAnswered = new Promise<void>((resolve) => (release = resolve));
    let puts = 0;
    api.on(`PUT ${BACKUP}`, async (request) => {
      puts += 1;
      if (puts === 1) await firstAnswered;
      return { status: 200, body: { ...(request.body as object), updated_at: `s${puts}` } };
    });
    const backups = states.map((state) => backupSession(DEVICE, PEER, state));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(puts).toBe(1);
    release();
    await Promise.all(backups);
    expect(api.lines()).toEqual([`PUT ${BACKUP}`, `PUT ${BACKUP}`]);
    const second = api.requests[1].body as {
      pickle_ciphertext: string;
      pickle_nonce: string;
      expected_updated_at: string;
    };
    expect(second.expected_updated_at).toBe('s1');
    const written = openPickle(
      { pickleCiphertext: second.pickle_ciphertext, pickleNonce: second.pickle_nonce },
      fromBase64(identity.privateKey),
    ) as RatchetState;
    expect(written.sendCount).toBe(2);
    // Idle again: the next save is written at once against its own stamp.
    await backupSession(DEVICE, PEER, { ...states[2], backupUpdatedAt: 's2' });
    expect((api.requests[2].body as { expected_updated_at: string }).expected_updated_at).toBe('s2');
  });

  it('waits for both the backup and the ledger report after a skipped-key read, logging failures', async () => {
    api.on(`PUT ${BACKUP}`, { status: 500 }).on(`POST ${LEDGER}`, { status: 201, body: {} });
    await persistAfterSkippedKey(DEVICE, PEER, withSkipped, { dhPublicKey: 'k', messageNumber: 4 });
    expect(api.requests.find((r) => r.method === 'POST')?.body).toEqual({ dh_public_key: 'k', message_number: 4 });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(storedSessionText(PEER)).not.toBeNull();
  });
});

describe('recovering', () => {
  const slots = () => Object.keys(withSkipped.skippedKeys);

  it('recovers a lost session, drops the skipped keys the ledger names and keeps the stamp', async () => {
    const [used, unused] = slots();
    const [dh, number] = [used.slice(0, used.lastIndexOf(':')), Number(used.slice(used.lastIndexOf(':') + 1))];
    api.on(`GET ${BACKUP}`, pickleAnswer(withSkipped, 's7')).on(`GET ${LEDGER}`, {
      status: 200,
      body: [{ dh_public_key: dh, message_number: number }],
    });
    const recovered = await loadOrRecoverSession(DEVICE, PEER, identity.publicKey);
    expect(Object.keys(recovered!.skippedKeys)).toEqual([unused]);
    expect(recovered!.backupUpdatedAt).toBe('s7');
    expect(readStoredSession(PEER)).toEqual(recovered);
  });

  it('keeps every skipped key when the ledger is empty', async () => {
    api.on(`GET ${BACKUP}`, pickleAnswer(withSkipped, 's7')).on(`GET ${LEDGER}`, { status: 200, body: [] });
    expect(Object.keys((await loadOrRecoverSession(DEVICE, PEER, identity.publicKey))!.skippedKeys)).toEqual(slots());
  });

  it('drops every skipped key when the ledger cannot be read', async () => {
    api.on(`GET ${BACKUP}`, pickleAnswer(withSkipped, 's7')).on(`GET ${LEDGER}`, { status: 500 });
    expect((await loadOrRecoverSession(DEVICE, PEER, identity.publicKey))!.skippedKeys).toEqual({});
    expect(warn.mock.calls[0][0]).toMatch(/^Could not verify a recovered session's cached skipped keys/);
  });

  it('asks no ledger for a session without skipped keys', async () => {
    api.on(`GET ${BACKUP}`, pickleAnswer({ ...withSkipped, skippedKeys: {} }, 's7'));
    await loadOrRecoverSession(DEVICE, PEER, identity.publicKey);
    expect(api.lines()).toEqual([`GET ${BACKUP}`]);
  });

  it('deletes a local session made under another identity key and ignores such a server copy', async () => {
    const foreign = { ...withSkipped, myIdentityPublicKey: newKeyPair().publicKey };
    storeSession(PEER, foreign);
    api.on(`GET ${BACKUP}`, pickleAnswer(foreign, 's1'));
    expect(await loadOrRecoverSession(DEVICE, PEER, identity.publicKey)).toBeNull();
    expect(storedSessionText(PEER)).toBeNull();
  });

  it('treats a missing copy as no session and an unreadable one as a logged failure', async () => {
    expect(await loadOrRecoverSession(DEVICE, PEER, identity.publicKey)).toBeNull();
    expect(warn).not.toHaveBeenCalled();
    api.on(`GET ${BACKUP}`, {
      status: 200,
      body: { pickle_ciphertext: 'AAAA', pickle_nonce: 'AAAA', updated_at: 'x' },
    });
    expect(await loadOrRecoverSession(DEVICE, PEER, identity.publicKey)).toBeNull();
    expect(warn.mock.calls[0][0]).toBe('Failed to recover a ratchet session from its server-side backup:');
  });
});
