// The channel message calls: exact requests, the send body, failure classes and texts.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearDeviceIdentity } from '../crypto/identity';
import { ensureCryptoLibrary } from '../crypto/sodium';
import { storeIdentity } from '../crypto/testing/local-device';
import { newKeyPair, type TestKeys } from '../crypto/testing/sessions';
import { openBoxedText } from '../crypto/boxes';
import {
  addReaction,
  editMessage,
  listMessages,
  removeReaction,
  sendChannelMessage,
  SendChannelMessageError,
  unpinMessage,
  uploadFile,
} from './messageApi';
import { prepareChannelMessage } from './prepare';
import type { ChannelMessage } from '../core/records';

interface Seen {
  method: string;
  url: string;
  body: unknown;
}

let seen: Seen[];
let answers: Response[];
let keys: TestKeys;

function answer(status: number, body?: unknown, headers: Record<string, string> = {}): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), { status, headers });
}

beforeAll(async () => {
  await ensureCryptoLibrary();
});

beforeEach(() => {
  localStorage.clear();
  clearDeviceIdentity();
  keys = newKeyPair();
  storeIdentity(keys, 'dev-me');
  localStorage.setItem('tesmora_server_url', 'http://chat.test');
  seen = [];
  answers = [];
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const body = init?.body;
    seen.push({
      method: init?.method ?? 'GET',
      url: String(input),
      body: typeof body === 'string' ? JSON.parse(body) : body,
    });
    return answers.shift() ?? answer(500);
  });
});

afterEach(() => vi.restoreAllMocks());

const ownDevice = () => ({ device_id: 'dev-me', public_key: keys.publicKey });

describe('requests', () => {
  it('lists with only the given query parameters, in order', async () => {
    answers.push(answer(200, []), answer(200, [{ id: 'm1' }]));
    await listMessages('c/1', { limit: 50, deviceId: 'dev-me' });
    await listMessages('c/1', { limit: 50, before: 'm9', deviceId: 'dev-me' });
    expect(seen.map((s) => s.url)).toEqual([
      'http://chat.test/api/v1/channels/c%2F1/messages?limit=50&device_id=dev-me',
      'http://chat.test/api/v1/channels/c%2F1/messages?limit=50&before=m9&device_id=dev-me',
    ]);
  });

  it('fails a list with the fixed text and an edit with the server text or its fallback', async () => {
    answers.push(answer(403, { error: 'nope' }), answer(403, { error: 'Not yours' }), answer(500));
    await expect(listMessages('c1')).rejects.toThrow('Failed to fetch messages');
    await expect(editMessage('m1', 'x')).rejects.toThrow('Not yours');
    await expect(editMessage('m1', 'x')).rejects.toThrow('Could not edit message');
  });

  it('encodes a removed emoji as one path segment and returns the new reactions', async () => {
    const reactions = [{ emoji: '👍', count: 2, user_ids: ['a', 'b'] }];
    answers.push(answer(200, { reactions }), answer(200, { reactions: [] }));
    expect(await addReaction('m1', '👍')).toEqual(reactions);
    expect(await removeReaction('m1', '❤️')).toEqual([]);
    expect(seen[0]).toMatchObject({
      method: 'POST',
      url: 'http://chat.test/api/v1/messages/m1/reactions',
      body: { emoji: '👍' },
    });
    expect(seen[1]).toMatchObject({
      method: 'DELETE',
      url: `http://chat.test/api/v1/messages/m1/reactions/${encodeURIComponent('❤️')}`,
      body: undefined,
    });
  });

  it('follows the message request rule on refusals', async () => {
    answers.push(answer(409, { error: 'Message is locked' }), answer(404));
    await expect(unpinMessage('m1')).rejects.toThrow('Message is locked');
    await expect(unpinMessage('m1', true)).rejects.toThrow('Request failed (404)');
    expect(seen[1].url).toBe('http://chat.test/api/v1/messages/m1/pin?confirm=true');
  });

  it('uploads one multipart part named "file"', async () => {
    answers.push(answer(200, { url: '/uploads/x.bin' }), answer(413));
    expect(await uploadFile(new Blob(['abc']), 'a.txt')).toBe('/uploads/x.bin');
    const form = seen[0].body as FormData;
    expect([...form.keys()]).toEqual(['file']);
    expect((form.get('file') as File).name).toBe('a.txt');
    await expect(uploadFile(new Blob(['abc']), 'a.txt')).rejects.toThrow('Upload failed');
  });
});

describe('sending', () => {
  it('posts the entries with the body members in order and no content', async () => {
    answers.push(answer(201, { id: 'm1' }));
    await sendChannelMessage({
      channelId: 'c1',
      text: 'hello',
      devices: [ownDevice()],
      ownDeviceId: 'dev-me',
      mentionedUserIds: [],
    });
    const body = seen[0].body as Record<string, unknown>;
    expect(Object.keys(body)).toEqual([
      'attachment_url',
      'attachment_filename',
      'attachment_size',
      'attachment_mime_type',
      'attachment_nonce',
      'encrypted_for',
      'sender_device_id',
      'mentioned_user_ids',
    ]);
    expect(body).toMatchObject({
      attachment_url: null,
      attachment_nonce: null,
      sender_device_id: 'dev-me',
      mentioned_user_ids: [],
    });
    const [entry] = body.encrypted_for as Record<string, string>[];
    expect(Object.keys(entry)).toHaveLength(7);
    expect(openBoxedText(entry.ciphertext, entry.nonce, keys.publicKey, keys.privateKey)).toBe('hello');
  });

  it('uploads only ciphertext, and sends an empty file with a null size and a default type', async () => {
    answers.push(answer(200, { url: '/uploads/blob' }), answer(201, { id: 'm1' }));
    await sendChannelMessage({
      channelId: 'c1',
      text: '',
      devices: [ownDevice()],
      file: new File([], 'empty.dat'),
      ownDeviceId: 'dev-me',
      mentionedUserIds: ['u2'],
    });
    const uploaded = (seen[0].body as FormData).get('file') as File;
    expect(uploaded.type).toBe('application/octet-stream');
    expect(seen[1].body).toMatchObject({
      attachment_url: '/uploads/blob',
      attachment_filename: 'empty.dat',
      attachment_size: null,
      attachment_mime_type: 'application/octet-stream',
      attachment_nonce: expect.any(String),
      mentioned_user_ids: ['u2'],
    });
  });

  it.each([
    [429, { error: 'Slow down' }, { 'Retry-After': '2.5' }, 'Slow down', 2.5],
    [429, {}, { 'Retry-After': 'abc' }, 'Failed to send message', null],
    [400, { error: 'encrypted_for must contain exactly every currently-registered device' }, {}, null, null],
  ])('fails a %i with SendChannelMessageError', async (status, body, headers, message, retry) => {
    answers.push(answer(status, body, headers));
    const failure = await sendChannelMessage({
      channelId: 'c1',
      text: 'x',
      devices: [ownDevice()],
      ownDeviceId: 'dev-me',
      mentionedUserIds: [],
    }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(SendChannelMessageError);
    expect(failure).toMatchObject({ name: 'SendChannelMessageError', status, retryAfterSeconds: retry });
    if (message) expect((failure as Error).message).toBe(message);
  });
});

describe('display preparation', () => {
  const base: ChannelMessage = {
    id: 'm1',
    channel_id: 'c1',
    user_id: 'u1',
    username: 'alice',
    created_at: '2024-01-01T00:00:00Z',
    is_encrypted: true,
    recipients: [{ device_id: 'someone-else', ciphertext: 'x', nonce: 'y', sender_public_key: 'z' }],
  };
  const ownKeys = () => ({ deviceId: 'dev-me', privateKey: keys.privateKey });

  it('shows the revealed copy of a pinned message from before this device, flagged', () => {
    const shown = prepareChannelMessage(
      { ...base, is_pinned: true, pin_plaintext_content: 'readable' },
      undefined,
      undefined,
      ownKeys(),
    );
    expect([shown.content, shown.revealed_fallback]).toEqual(['readable', true]);
    const unpinned = prepareChannelMessage(
      { ...base, pin_plaintext_content: 'readable' },
      undefined,
      undefined,
      ownKeys(),
    );
    expect([unpinned.content, unpinned.revealed_fallback]).toEqual(['[Sent before this device was added]', false]);
  });

  it('draws an encrypted attachment only once it is ready, with its local address and type', () => {
    const withFile = {
      ...base,
      attachment_url: '/uploads/b',
      attachment_nonce: 'n',
      attachment_mime_type: 'application/octet-stream',
    };
    expect(prepareChannelMessage(withFile, undefined, { status: 'loading' }, ownKeys()).attachment_url).toBeNull();
    const ready = prepareChannelMessage(
      withFile,
      undefined,
      { status: 'ready', objectUrl: 'blob:x', mimeType: 'image/png' },
      ownKeys(),
    );
    expect([ready.attachment_url, ready.attachment_mime_type]).toEqual(['blob:x', 'image/png']);
  });

  it('keeps plaintext records as they are', () => {
    const plain = prepareChannelMessage(
      { ...base, is_encrypted: false, content: 'hi', attachment_url: '/f' },
      undefined,
      undefined,
      ownKeys(),
    );
    expect([plain.content, plain.attachment_url]).toEqual(['hi', '/f']);
  });
});
