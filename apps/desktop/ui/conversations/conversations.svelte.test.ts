// Direct conversations: the API's exact requests and failures, the small rules, and the session
// over plain fakes (can-send and its notices, live messages, notifications, the one device-set
// retry, and the cache written only once every text has settled).
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DECRYPTING_TEXT, type TextState } from '../crypto/display';
import type { DeviceListEntry } from '../crypto/device-lists';
import type { ConversationCacheInput } from '../chat/messageCache';
import { sendFailureAlert } from '../chat/sending';
import { fakeCommonDeps, settle, type FakeCommon } from '../chat/testing/fakes';
import {
  fetchConversationMessages,
  sendConversationMessage,
  SendDirectMessageError,
  createConversation,
} from './conversationApi';
import { ConversationSession } from './conversationSession.svelte';
import { matchingUsers, presenceStyle } from './rules';
import type { DirectMessage } from '../core/records';

describe('conversations API', () => {
  let seen: { method: string; url: string; body: unknown }[];
  let answers: Response[];

  beforeEach(() => {
    localStorage.clear();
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
      return answers.shift() ?? new Response(null, { status: 500 });
    });
  });
  afterEach(() => vi.restoreAllMocks());

  it('asks for a page with limit, before and device id in that order, each only when given', async () => {
    answers.push(new Response('[]'), new Response('[]'));
    await fetchConversationMessages('c 1', { limit: 50, before: 'm9', deviceId: 'dev-me' });
    await fetchConversationMessages('c1', { limit: 50, deviceId: 'dev-me' });
    expect(seen.map((request) => request.url)).toEqual([
      'http://chat.test/api/v1/conversations/c%201/messages?limit=50&before=m9&device_id=dev-me',
      'http://chat.test/api/v1/conversations/c1/messages?limit=50&device_id=dev-me',
    ]);
  });

  it('sends entries with no content, flagged encrypted, and fails with the server text', async () => {
    answers.push(new Response(JSON.stringify({ error: 'no entry for device_id d2' }), { status: 400 }));
    const entry = {
      device_id: 'd1',
      ciphertext: 'c',
      nonce: 'n',
      attachment_key_ciphertext: null,
      attachment_key_nonce: null,
      ratchet_header_json: null,
      attachment_key_ratchet_header_json: null,
    };
    const failure = await sendConversationMessage('c1', null, null, {
      encryptedFor: [entry],
      senderDeviceId: 'd1',
    }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(SendDirectMessageError);
    expect(failure).toMatchObject({
      name: 'SendDirectMessageError',
      status: 400,
      serverMessage: 'no entry for device_id d2',
      message: 'no entry for device_id d2',
    });
    expect(seen[0].body).toEqual({
      conversation_id: 'c1',
      content: null,
      attachment_url: null,
      attachment_filename: null,
      attachment_size: null,
      attachment_mime_type: null,
      attachment_nonce: null,
      is_encrypted: true,
      nonce: null,
      encrypted_for: [entry],
      sender_device_id: 'd1',
    });
  });

  it.each([
    [new Response('{}', { status: 500 }), 'Failed to create conversation'],
    [new Response(JSON.stringify({ error: 'User not found' }), { status: 404 }), 'User not found'],
  ])('reports a refused create as %#', async (response, text) => {
    answers.push(response);
    await expect(createConversation('u2')).rejects.toThrow(text);
    expect(seen[0]).toMatchObject({ method: 'POST', body: { participant_id: 'u2' } });
  });
});

describe('conversation rules', () => {
  it.each([
    ['online', '#00ff00', '0 0 8px #00ff00'],
    ['idle', '#ffaa00', '0 0 8px #ffaa00'],
    ['busy', '#ff0000', '0 0 8px #ff0000'],
    ['away', '#ff6600', '0 0 8px #ff6600'],
    ['invisible', '#666666', '0 0 8px #666666'],
    ['offline', '#444444', null],
    ['dnd', '#444444', null],
  ])('shows %s as %s', (status, colour, glow) => {
    expect(presenceStyle(status)).toEqual({ colour, glow });
  });

  it('finds users by a case-insensitive part of the name, never oneself', () => {
    const users = [
      { id: '1', username: 'Alice' },
      { id: '2', username: 'malice' },
      { id: '3', username: 'bob' },
    ];
    expect(matchingUsers(users, ' ALI ', '1').map((user) => user.username)).toEqual(['malice']);
    expect(matchingUsers(users, '', '3').map((user) => user.username)).toEqual(['Alice', 'malice']);
  });
});

const me = (id: string): DeviceListEntry => ({ device_id: id, public_key: `pk-${id}`, is_me: true });
const partner = (id: string): DeviceListEntry => ({ device_id: id, public_key: `pk-${id}`, is_me: false });
const ratchetEntry = {
  device_id: 'dev-me',
  ciphertext: 'c',
  nonce: 'n',
  sender_public_key: 'pk-bob-1',
  ratchet_header_json: '{}',
};

function dm(id: string, fields: Partial<DirectMessage> = {}): DirectMessage {
  return { id, conversation_id: 'c1', user_id: 'bob', username: 'bob', created_at: '2024-01-01T00:00:00Z', ...fields };
}

describe('conversation session', () => {
  let common: FakeCommon;
  let devices: DeviceListEntry[][];
  let pages: DirectMessage[][];
  let cached: { id: string; rows: readonly ConversationCacheInput[] }[];
  let sends: DeviceListEntry[][];
  let sendAnswers: (() => Promise<DirectMessage>)[];
  let session: ConversationSession;
  let cleanup: () => void;
  let finishDecryption: Map<string, (text: string | null) => void>;

  beforeEach(() => {
    common = fakeCommonDeps();
    devices = [];
    pages = [];
    cached = [];
    sends = [];
    sendAnswers = [];
    finishDecryption = new Map();
    common.decryptors.decryptRatchetText = async (message, _entry, context) => {
      context.setTextState(message.id, { status: 'loading', text: null });
      const text = await new Promise<string | null>((resolve) => finishDecryption.set(message.id, resolve));
      context.setTextState(message.id, { status: 'done', text } satisfies TextState);
      return 'settled';
    };
    cleanup = $effect.root(() => {
      session = new ConversationSession({
        ...common,
        requests: {
          fetchConversationMessages: async () => pages.shift() ?? [],
          fetchParticipantDevices: async () => {
            const next = devices.shift();
            if (!next) throw new Error('Failed to fetch participant devices');
            return next;
          },
          sendEncryptedDirectMessage: async (input) => {
            sends.push(input.devices);
            return sendAnswers.shift()!();
          },
        },
        cache: {
          readConversationCache: async () => [],
          replaceConversationCache: async (id, rows) => void cached.push({ id, rows }),
        },
      });
      session.start();
    });
  });

  afterEach(() => {
    session.stop();
    cleanup();
    vi.restoreAllMocks();
  });

  async function open(): Promise<void> {
    session.open('c1', { id: 'bob', username: 'bob', publicKey: null });
    flushSync();
    await settle();
    await settle();
    flushSync();
  }

  it.each([
    [
      'a partner without devices, even with own other devices',
      [[me('dev-me'), me('dev-other')]],
      "This user hasn't set up encrypted messaging on any device yet — you can't send them a message.",
      false,
    ],
    [
      'a device list that failed',
      [],
      "Couldn't check whether this user has encrypted messaging set up (network error) — you can't send them a message right now.",
      false,
    ],
    ['a partner with a device', [[me('dev-me'), partner('bob-1')]], null, true],
  ])('with %s: notice and can-send', async (_case, lists, notice, canSend) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    devices.push(...lists);
    await open();
    expect([session.notice, session.canSend]).toEqual([notice, canSend]);
  });

  it('offers older pages after a full page only', async () => {
    devices.push([me('dev-me'), partner('bob-1')]);
    pages.push(Array.from({ length: 50 }, (_, i) => dm(`m${i}`, { content: 'x' })));
    await open();
    expect(session.history.hasMore).toBe(true);
    pages.push(Array.from({ length: 49 }, (_, i) => dm(`n${i}`, { content: 'x' })));
    await session.loadHistory();
    expect(session.history.hasMore).toBe(false);
  });

  it("announces only the partner's messages, encrypted ones once decrypted, and ignores other conversations", async () => {
    devices.push([me('dev-me'), partner('bob-1')]);
    await open();
    const deliver = (record: DirectMessage) => common.gateway.deliver('new_direct_message', record);
    deliver(dm('other', { conversation_id: 'c2', content: 'elsewhere' }));
    deliver(dm('own', { user_id: 'me', username: 'me', content: 'mine' }));
    deliver(dm('e1', { is_encrypted: true, recipients: [ratchetEntry] }));
    deliver(dm('e2', { is_encrypted: true, recipients: [ratchetEntry] }));
    flushSync();
    await settle();
    expect(session.records.map((record) => record.id)).toEqual(['own', 'e1', 'e2']);
    finishDecryption.get('e1')!('hello there');
    finishDecryption.get('e2')!(null);
    await settle();
    expect(common.notified).toEqual([['bob', 'hello there']]);
  });

  it('shows who is typing only for the partner in this conversation', async () => {
    devices.push([me('dev-me'), partner('bob-1')]);
    await open();
    common.gateway.deliver('typing', { conversation_id: 'c2', user_id: 'bob' });
    common.gateway.deliver('typing', { conversation_id: 'c1', user_id: 'mallory' });
    expect(session.partnerTyping).toBe(false);
    common.gateway.deliver('typing', { conversation_id: 'c1', user_id: 'bob' });
    expect(session.partnerTyping).toBe(true);
    common.gateway.deliver('new_direct_message', dm('m1', { content: 'done typing' }));
    expect(session.partnerTyping).toBe(false);
  });

  it('retries once with a fresh device list after a device-set change, and reports a second change', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const mismatch = () =>
      Promise.reject(
        new SendDirectMessageError(400, "'encrypted_for' must contain exactly every currently-registered device"),
      );
    devices.push([me('dev-me'), partner('bob-1')], [me('dev-me'), partner('bob-1'), partner('bob-2')]);
    await open();
    sendAnswers.push(mismatch, async () =>
      dm('s1', { user_id: 'me', username: 'me', is_encrypted: true, recipients: [] }),
    );
    session.composer.text = ' hi ';
    expect(await session.send()).toEqual({ kind: 'sent' });
    expect(sends.map((list) => list.map((device) => device.device_id))).toEqual([
      ['dev-me', 'bob-1'],
      ['dev-me', 'bob-1', 'bob-2'],
    ]);
    expect([session.composer.text, session.records.map((record) => record.id)]).toEqual(['', ['s1']]);

    devices.push([me('dev-me'), partner('bob-1')]);
    sendAnswers.push(mismatch, mismatch);
    session.composer.text = 'again';
    const outcome = await session.send();
    expect(sendFailureAlert(outcome, 'changed')).toBe('changed');
    expect(session.composer.text).toBe('again');
  });

  it('writes the cache only once every text has settled, and never a placeholder', async () => {
    devices.push([me('dev-me'), partner('bob-1')]);
    pages.push([
      dm('p1', { content: 'plain' }),
      dm('e1', { is_encrypted: true, recipients: [ratchetEntry] }),
      dm('e2', { is_encrypted: true, recipients: [ratchetEntry] }),
    ]);
    await open();
    expect(session.display.list.map((shown) => shown.text)).toEqual(['plain', DECRYPTING_TEXT, DECRYPTING_TEXT]);
    finishDecryption.get('e1')!('secret');
    await settle();
    flushSync();
    expect(cached).toEqual([]);
    finishDecryption.get('e2')!(null);
    await settle();
    flushSync();
    expect(cached.map(({ id, rows }) => [id, rows.map((row) => [row.id, row.content])])).toEqual([
      [
        'c1',
        [
          ['p1', 'plain'],
          ['e1', 'secret'],
        ],
      ],
    ]);
  });
});
