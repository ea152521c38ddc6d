// @vitest-environment jsdom
// Decrypting an encrypted attachment for display: the key from this device's entry (or the store),
// the download, and each failure's text.
import 'fake-indexeddb/auto';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EncryptedMessage } from '../crypto/display';
import { buildEncryptedPayload, toWireRecipientEntry } from '../crypto/envelopes';
import { ensureCryptoLibrary } from '../crypto/sodium';
import { FakeApi } from '../crypto/testing/fake-api';
import { storeIdentity } from '../crypto/testing/local-device';
import { newKeyPair, type TestKeys } from '../crypto/testing/sessions';
import { decryptAttachment, type AttachmentState } from './attachments';

let own: TestKeys;
let api: FakeApi;
let uploaded: Uint8Array;
let message: EncryptedMessage;

beforeAll(async () => {
  await ensureCryptoLibrary();
  own = newKeyPair();
});
beforeEach(async () => {
  localStorage.clear();
  storeIdentity(own, 'own-device');
  api = new FakeApi();
  vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:attachment');
  const file = new File([new TextEncoder().encode('PNG bytes')], 'photo.png', { type: 'image/png' });
  const payload = await buildEncryptedPayload(
    '',
    [{ device_id: 'own-device', public_key: own.publicKey }],
    file,
    async (blob) => {
      uploaded = new Uint8Array(await blob.arrayBuffer());
      return '/files/photo';
    },
  );
  message = {
    id: 'message-1',
    is_encrypted: true,
    attachment_url: payload.attachment!.url,
    attachment_mime_type: payload.attachment!.mime_type,
    attachment_nonce: payload.attachmentNonce,
    recipients: payload.entries.map((entry) => ({ ...toWireRecipientEntry(entry), sender_public_key: own.publicKey })),
  };
});
afterEach(() => vi.restoreAllMocks());

async function decrypt(target: EncryptedMessage, keys = { ownDeviceId: 'own-device', ownPrivateKey: own.privateKey }) {
  const states: AttachmentState[] = [];
  const urls: string[] = [];
  await decryptAttachment(target, {
    kind: 'channel',
    ...keys,
    devices: () => [],
    setAttachmentState: (_id, state) => states.push(state),
    trackObjectUrl: (url) => urls.push(url),
  });
  return { states, urls };
}

describe('decryptAttachment', () => {
  it('downloads without credentials, decrypts and exposes the file', async () => {
    api.on('GET /files/photo', { status: 200, bytes: uploaded });
    const { states, urls } = await decrypt(message);
    expect(states).toEqual([
      { status: 'loading' },
      { status: 'ready', objectUrl: 'blob:attachment', mimeType: 'image/png' },
    ]);
    expect(urls).toEqual(['blob:attachment']);
    const blob = vi.mocked(URL.createObjectURL).mock.calls[0][0] as Blob;
    expect(await blob.text()).toBe('PNG bytes');
    const request = vi.mocked(fetch).mock.calls[0];
    expect(request[1]?.headers).toBeUndefined();
  });

  it.each<[string, () => EncryptedMessage, Record<string, string | null> | undefined, string]>([
    ['keys are not ready', () => message, { ownDeviceId: null, ownPrivateKey: null }, 'Encryption keys not ready yet'],
    [
      'this device has no entry',
      () => ({ ...message, recipients: [] }),
      undefined,
      '[Sent before this device was added]',
    ],
    [
      'the download is refused',
      () => ({ ...message, attachment_url: '/files/gone' }),
      undefined,
      'Failed to download attachment',
    ],
    [
      'the nonce is wrong',
      () => ({ ...message, attachment_nonce: btoa('n'.repeat(24)) }),
      undefined,
      '[Unable to decrypt this message]',
    ],
    [
      'the nonce is not base64',
      () => ({ ...message, attachment_nonce: '%%' }),
      undefined,
      '[Unable to decrypt this message]',
    ],
  ])('shows an error when %s', async (_name, target, keys, text) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    api.on('GET /files/photo', { status: 200, bytes: uploaded });
    const { states } = await decrypt(target(), keys as never);
    expect(states.at(-1)).toEqual({ status: 'error', message: text });
  });
});
