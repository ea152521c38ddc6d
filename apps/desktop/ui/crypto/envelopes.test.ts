// @vitest-environment jsdom
// Fan-out without a server session: this device's own copy and devices without prekeys are boxed;
// attachments are encrypted once and their key wrapped per device; the device-set rule.
import 'fake-indexeddb/auto';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { decryptFile, openBoxedKey, openBoxedText } from './boxes';
import { buildEncryptedPayload, isDeviceSetMismatch, toWireRecipientEntry } from './envelopes';
import { RatchetVerificationError } from './errors';
import { ensureCryptoLibrary } from './sodium';
import { FakeApi } from './testing/fake-api';
import { storeIdentity } from './testing/local-device';
import { newKeyPair, type TestKeys } from './testing/sessions';

let own: TestKeys;
let peer: TestKeys;
let api: FakeApi;

beforeAll(async () => {
  await ensureCryptoLibrary();
  own = newKeyPair();
  peer = newKeyPair();
});
beforeEach(() => {
  localStorage.clear();
  storeIdentity(own, 'own-device');
  api = new FakeApi();
});
afterEach(() => vi.restoreAllMocks());

const devices = () => [
  { device_id: 'own-device', public_key: own.publicKey },
  { device_id: 'peer-device', public_key: peer.publicKey },
];

describe('buildEncryptedPayload', () => {
  it('boxes the own copy and, on a bundle 404, the peer copy too', async () => {
    const { entries, attachment } = await buildEncryptedPayload('hello there', devices());
    expect(attachment).toBeUndefined();
    expect(entries.map((entry) => entry.deviceId)).toEqual(['own-device', 'peer-device']);
    expect(entries.every((entry) => entry.ratchetHeaderJson === null)).toBe(true);
    expect(openBoxedText(entries[0].ciphertext, entries[0].nonce, own.publicKey, own.privateKey)).toBe('hello there');
    expect(openBoxedText(entries[1].ciphertext, entries[1].nonce, own.publicKey, peer.privateKey)).toBe('hello there');
    expect(api.lines()).toEqual([
      'GET /api/v1/ratchet-sessions/own-device/peer-device',
      'GET /api/v1/devices/peer-device/prekey-bundle',
    ]);
    expect(Object.keys(toWireRecipientEntry(entries[1]))).toEqual([
      'device_id',
      'ciphertext',
      'nonce',
      'attachment_key_ciphertext',
      'attachment_key_nonce',
      'ratchet_header_json',
      'attachment_key_ratchet_header_json',
    ]);
    expect(Object.values(toWireRecipientEntry(entries[1])).filter((value) => value === null)).toHaveLength(4);
  });

  it('encrypts an attachment once, uploads only ciphertext, and wraps its key per device', async () => {
    const uploads: Blob[] = [];
    const upload = vi.fn(async (blob: Blob, _filename: string) => {
      uploads.push(blob);
      return '/files/blob-1';
    });
    const plaintext = new TextEncoder().encode('file body');
    const file = new File([plaintext], 'notes.txt', { type: '' });
    const payload = await buildEncryptedPayload('', devices(), file, upload);
    expect(upload).toHaveBeenCalledTimes(1);
    expect(upload.mock.calls[0][1]).toBe('notes.txt');
    expect(payload.attachment).toEqual({
      url: '/files/blob-1',
      filename: 'notes.txt',
      size: 9,
      mime_type: 'application/octet-stream',
    });
    const uploaded = new Uint8Array(await uploads[0].arrayBuffer());
    expect(uploads[0].type).toBe('application/octet-stream');
    const peerEntry = payload.entries[1];
    const key = openBoxedKey(
      peerEntry.attachmentKeyCiphertext,
      peerEntry.attachmentKeyNonce,
      own.publicKey,
      peer.privateKey,
    );
    expect(new TextDecoder().decode(decryptFile(uploaded, payload.attachmentNonce, key!)!)).toBe('file body');
  });

  it('fails the whole send on a bad signature', async () => {
    api.on('GET /api/v1/devices/peer-device/prekey-bundle', {
      status: 200,
      body: {
        device_id: 'peer-device',
        identity_public_key: peer.publicKey,
        identity_signing_public_key: newKeyPair().publicKey,
        signed_prekey_public_key: newKeyPair().publicKey,
        signed_prekey_signature: btoa('x'.repeat(64)),
        one_time_prekey_public_key: null,
      },
    });
    await expect(buildEncryptedPayload('hi', devices())).rejects.toBeInstanceOf(RatchetVerificationError);
  });
});

describe('isDeviceSetMismatch', () => {
  it.each([
    [{ status: 400, serverMessage: 'encrypted_for must contain exactly every currently-registered device' }, true],
    [{ status: 400, serverMessage: 'unknown device_id abc' }, true],
    [{ status: 400, serverMessage: 'Message too long' }, false],
    [{ status: 409, serverMessage: 'unknown device_id abc' }, false],
    [{ status: 400, serverMessage: null }, false],
    [new Error('device_id'), false],
    [null, false],
  ])('%o → %s', (error, expected) => {
    expect(isDeviceSetMismatch(error)).toBe(expected);
  });
});
