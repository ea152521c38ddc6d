// The chat view's state machine with its collaborators replaced: answers for a channel the view
// has left are dropped, notifications wait for decryption, and send failures are reported in order.
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChannelMessage } from './types';

const mocks = vi.hoisted(() => ({
  listMessages: vi.fn(),
  listPinned: vi.fn(),
  sendChannelMessage: vi.fn(),
  fetchChannelMemberDevices: vi.fn(),
  showMessageNotification: vi.fn(),
  decryptRatchetText: vi.fn(),
  gatewayHandlers: new Map<string, (payload: unknown) => void>(),
  reconnectHandlers: new Set<() => void>(),
}));

vi.mock('./messageApi', () => ({
  listMessages: mocks.listMessages,
  listPinned: mocks.listPinned,
  sendChannelMessage: mocks.sendChannelMessage,
}));
vi.mock('./messageCache', () => ({
  readChannelCache: async () => [],
  replaceChannelCache: async () => undefined,
  deleteChannelCacheRow: async () => undefined,
}));
vi.mock('../crypto/device-lists', () => ({ fetchChannelMemberDevices: mocks.fetchChannelMemberDevices }));
vi.mock('../crypto/readiness', async () => {
  const { writable } = await import('svelte/store');
  const identity = { deviceId: 'dev-me', privateKey: 'key', publicKey: 'pub' };
  return { whenEncryptionReady: async () => identity, e2eDeviceIdentity: writable(identity) };
});
vi.mock('../crypto/display', async (original) => ({
  ...(await original<typeof import('../crypto/display')>()),
  decryptRatchetText: mocks.decryptRatchetText,
}));
vi.mock('../host/notifications', () => ({ showMessageNotification: mocks.showMessageNotification }));
vi.mock('../servers/permissions', async (original) => ({
  ...(await original<typeof import('../servers/permissions')>()),
  fetchMyRole: async () => ({ role: 'member' }),
}));
vi.mock('../core/gateway', () => ({
  gateway: {
    on: (event: string, handler: (payload: unknown) => void) => mocks.gatewayHandlers.set(event, handler),
    off: (event: string) => mocks.gatewayHandlers.delete(event),
    connect: async () => undefined,
    send: vi.fn(),
    onReconnect: (handler: () => void) => {
      mocks.reconnectHandlers.add(handler);
      return () => mocks.reconnectHandlers.delete(handler);
    },
  },
}));

const { ChannelSession } = await import('./channelSession.svelte');
const { SendChannelMessageError } = await vi.importActual<typeof import('./messageApi')>('./messageApi');
const { TimeoutError } = await import('../core/timeout');

function record(id: string, fields: Partial<ChannelMessage> = {}): ChannelMessage {
  return { id, channel_id: 'c1', user_id: 'u2', username: 'bob', created_at: '2024-01-01T00:00:00Z', ...fields };
}

let cleanup: () => void;
let session: InstanceType<typeof ChannelSession>;
let alerts: string[];

function open(channelId: string, previous: string | null = null): void {
  session.channelId = channelId;
  session.openChannel(previous);
  flushSync();
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  vi.spyOn(globalThis, 'fetch').mockResolvedValue(new Response('[]', { status: 200 }));
  alerts = [];
  vi.spyOn(globalThis, 'alert').mockImplementation((text) => void alerts.push(String(text)));
  mocks.listPinned.mockResolvedValue([]);
  mocks.fetchChannelMemberDevices.mockResolvedValue([{ device_id: 'dev-me', public_key: 'pub' }]);
  cleanup = $effect.root(() => {
    session = new ChannelSession();
    session.currentUserId = 'me';
    session.serverId = 's1';
    session.start();
  });
});

afterEach(() => {
  session.stop();
  cleanup();
  vi.clearAllMocks();
  vi.restoreAllMocks();
});

describe('channel session', () => {
  it('drops the history of a channel the view has left', async () => {
    let answerFirst: (records: ChannelMessage[]) => void = () => undefined;
    mocks.listMessages.mockImplementation((channelId: string) =>
      channelId === 'c1'
        ? new Promise((resolve) => (answerFirst = resolve))
        : Promise.resolve([record('m2', { channel_id: 'c2', content: 'second' })]),
    );
    open('c1');
    await settle();
    open('c2', 'c1');
    await settle();
    answerFirst([record('m1', { content: 'first' })]);
    await settle();
    expect(session.timeline.map((message) => message.id)).toEqual(['m2']);
    expect(session.loading).toBe(false);
  });

  it('keeps a draft per channel', async () => {
    mocks.listMessages.mockResolvedValue([]);
    open('c1');
    session.composerText = 'half a thought';
    open('c2', 'c1');
    expect(session.composerText).toBe('');
    open('c1', 'c2');
    expect(session.composerText).toBe('half a thought');
  });

  it('announces plaintext at once, encrypted messages only once decrypted, and never our own', async () => {
    mocks.listMessages.mockResolvedValue([]);
    mocks.decryptRatchetText.mockImplementation(async (message: ChannelMessage, _entry: unknown, context: { setTextState: (id: string, state: unknown) => void }) => {
      await settle();
      context.setTextState(message.id, { status: 'done', text: 'secret words' });
    });
    open('c1');
    await settle();
    const deliver = (payload: ChannelMessage) => mocks.gatewayHandlers.get('new_message')!(payload);
    deliver(record('p1', { content: 'plain words', nickname: 'Bobby' }));
    deliver(record('own', { user_id: 'me', content: 'mine' }));
    deliver(
      record('e1', {
        is_encrypted: true,
        recipients: [{ device_id: 'dev-me', ciphertext: 'c', nonce: 'n', sender_public_key: 'pub', ratchet_header_json: '{}' }],
      }),
    );
    deliver(record('p1', { content: 'plain words' }));
    expect(mocks.showMessageNotification.mock.calls).toEqual([['Bobby', 'plain words']]);
    flushSync();
    await settle();
    await settle();
    expect(mocks.showMessageNotification.mock.calls).toEqual([
      ['Bobby', 'plain words'],
      ['bob', 'secret words'],
    ]);
    expect(session.timeline.map((message) => message.id)).toEqual(['p1', 'own', 'e1']);
  });

  it.each([
    [new SendChannelMessageError(429, 'Slow down', 2.5), null, 3],
    [new SendChannelMessageError(429, null, null), null, 1],
    [new TimeoutError('Timed out sending message.'), 'Timed out sending message. Please try again.', 0],
    [new SendChannelMessageError(400, 'Message too long', null), 'Message too long', 0],
    [new SendChannelMessageError(500, 'boom', null), 'Network error while sending message', 0],
  ])('reports %o as alert %j / wait %i and keeps the text', async (failure, alert, wait) => {
    mocks.listMessages.mockResolvedValue([]);
    mocks.sendChannelMessage.mockRejectedValue(failure);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    open('c1');
    await settle();
    session.composerText = '  hello  ';
    await session.send();
    expect(alerts).toEqual(alert ? [alert] : []);
    expect(session.slowmodeRemaining).toBe(wait);
    expect(session.composerText).toBe('  hello  ');
    expect(mocks.sendChannelMessage).toHaveBeenCalledWith(expect.objectContaining({ text: 'hello', channelId: 'c1' }));
  });

  describe('a sender device the list does not hold yet', () => {
    const me = { device_id: 'dev-me', public_key: 'pub' };
    const newcomer = { device_id: 'dev-new', public_key: 'key-new' };
    const fromNewcomer = (id: string) =>
      record(id, {
        is_encrypted: true,
        recipients: [{ device_id: 'dev-me', ciphertext: 'c', nonce: 'n', sender_public_key: 'key-new', ratchet_header_json: '{}' }],
      });
    let events: string[];

    beforeEach(() => {
      events = [];
      mocks.listMessages.mockResolvedValue([]);
      // Decrypts when the session's lookup finds the sender, as the real decryption does.
      mocks.decryptRatchetText.mockImplementation(
        async (
          message: ChannelMessage,
          entry: { sender_public_key: string },
          context: { findSender: (key: string) => Promise<unknown>; setTextState: (id: string, state: unknown) => void },
        ) => {
          context.setTextState(message.id, { status: 'loading', text: null });
          const sender = await context.findSender(entry.sender_public_key);
          await settle();
          if (sender) events.push(`decrypted ${message.id}`);
          context.setTextState(message.id, { status: 'done', text: sender ? `text of ${message.id}` : null });
          return sender ? 'settled' : 'sender-unlisted';
        },
      );
    });

    const texts = () => session.timeline.map((message) => session.textStates.get(message.id)?.text ?? null);
    const deliver = (payload: ChannelMessage) => mocks.gatewayHandlers.get('new_message')!(payload);

    it('reads its messages after one refetch that all of them share', async () => {
      mocks.fetchChannelMemberDevices.mockResolvedValueOnce([me]).mockResolvedValue([me, newcomer]);
      open('c1');
      await settle();
      deliver(fromNewcomer('n1'));
      deliver(fromNewcomer('n2'));
      flushSync();
      await vi.waitFor(() => expect(texts()).toEqual(['text of n1', 'text of n2']));
      expect(mocks.fetchChannelMemberDevices).toHaveBeenCalledTimes(2);
      expect(session.memberDevices).toEqual([me, newcomer]);
    });

    it.each([
      [
        'the channel opens again',
        () => {
          open('c2', 'c1');
          open('c1', 'c2');
        },
      ],
      ['a member joins', () => mocks.gatewayHandlers.get('member_joined')!({ server_id: 's1', user_id: 'u9' })],
    ])('tries again when %s', async (_when, trigger) => {
      mocks.listMessages.mockImplementation(async (channelId: string) => (channelId === 'c1' ? [fromNewcomer('n1')] : []));
      mocks.fetchChannelMemberDevices.mockResolvedValueOnce([me]).mockResolvedValueOnce([me]).mockResolvedValue([me, newcomer]);
      open('c1');
      await vi.waitFor(() => expect(session.textStates.get('n1')).toEqual({ status: 'done', text: null }));
      trigger();
      flushSync();
      await vi.waitFor(() => expect(session.textStates.get('n1')).toEqual({ status: 'done', text: 'text of n1' }));
    });

    it('announces a live message read only on a later attempt, once', async () => {
      mocks.fetchChannelMemberDevices.mockResolvedValueOnce([me]).mockResolvedValueOnce([me]).mockResolvedValue([me, newcomer]);
      open('c1');
      await settle();
      deliver(fromNewcomer('n1'));
      flushSync();
      await vi.waitFor(() => expect(session.textStates.get('n1')).toEqual({ status: 'done', text: null }));
      expect(mocks.showMessageNotification).not.toHaveBeenCalled();
      mocks.gatewayHandlers.get('member_joined')!({ server_id: 's1', user_id: 'u9' });
      flushSync();
      await vi.waitFor(() => expect(session.textStates.get('n1')).toEqual({ status: 'done', text: 'text of n1' }));
      await settle();
      expect(mocks.showMessageNotification.mock.calls).toEqual([['bob', 'text of n1']]);
    });

    it('lets a reply wait until what the new device sent is decrypted', async () => {
      mocks.fetchChannelMemberDevices.mockResolvedValueOnce([me]).mockResolvedValueOnce([me]).mockResolvedValue([me, newcomer]);
      const mismatch = new SendChannelMessageError(400, 'encrypted_for must contain exactly every currently-registered device', null);
      mocks.sendChannelMessage.mockImplementation(async (input: { devices: unknown[] }) => {
        events.push(`send to ${input.devices.length} devices`);
        if (input.devices.length < 2) throw mismatch;
        return record('reply', { user_id: 'me', content: 'reply' });
      });
      open('c1');
      await settle();
      deliver(fromNewcomer('n1'));
      flushSync();
      await vi.waitFor(() => expect(session.textStates.get('n1')).toEqual({ status: 'done', text: null }));
      session.composerText = 'welcome';
      await session.send();
      expect(events).toEqual(['send to 1 devices', 'decrypted n1', 'send to 2 devices']);
      expect(session.textStates.get('n1')?.text).toBe('text of n1');
    });
  });

  it('after a reconnection merges the newest page without touching decryption states', async () => {
    const older = Array.from({ length: 3 }, (_, n) => record(`old${n}`, { content: `old ${n}` }));
    mocks.listMessages.mockResolvedValue([...older, record('kept', { content: 'kept' }), record('gone', { content: 'gone' })]);
    open('c1');
    await settle();
    session.textStates.set('kept', { status: 'done', text: 'kept words' });

    // Meanwhile: "gone" was deleted, "new" was sent, "kept" was edited; "live" arrives during the fetch.
    let answer: (records: ChannelMessage[]) => void = () => undefined;
    mocks.listMessages.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    [...mocks.reconnectHandlers].forEach((handler) => handler());
    mocks.gatewayHandlers.get('new_message')!(record('live', { content: 'live' }));
    answer([...older, record('kept', { content: 'kept', is_edited: true }), record('new', { content: 'new' })]);
    await settle();
    expect(session.timeline.map((message) => [message.id, message.is_edited ?? false])).toEqual([
      ['old0', false],
      ['old1', false],
      ['old2', false],
      ['kept', true],
      ['new', false],
      ['live', false],
    ]);
    expect(session.textStates.get('kept')).toEqual({ status: 'done', text: 'kept words' });
    expect(mocks.listPinned).toHaveBeenCalledTimes(2);
    expect(mocks.fetchChannelMemberDevices).toHaveBeenCalledTimes(2);
  });

  it('after a reconnection loads the history again when its load had failed', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    mocks.listMessages.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    open('c1');
    await settle();
    expect(session.encryptionError).toMatch(/^Encrypted messaging is currently unavailable/);

    mocks.listMessages.mockResolvedValue([record('m1', { content: 'back' })]);
    [...mocks.reconnectHandlers].forEach((handler) => handler());
    await settle();
    expect([session.encryptionError, session.timeline.map((message) => message.id)]).toEqual([null, ['m1']]);
  });

  it('refetches the devices once after a device-set mismatch, then reports a second one', async () => {
    mocks.listMessages.mockResolvedValue([]);
    const mismatch = new SendChannelMessageError(400, 'encrypted_for must contain exactly every currently-registered device', null);
    mocks.sendChannelMessage.mockRejectedValueOnce(mismatch).mockResolvedValueOnce(record('m9', { user_id: 'me', content: 'x' }));
    open('c1');
    await settle();
    session.composerText = 'x';
    await session.send();
    expect(mocks.sendChannelMessage).toHaveBeenCalledTimes(2);
    expect(mocks.fetchChannelMemberDevices).toHaveBeenCalledTimes(2);
    expect([session.composerText, session.timeline.map((message) => message.id)]).toEqual(['', ['m9']]);

    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    mocks.sendChannelMessage.mockRejectedValue(mismatch);
    session.composerText = 'y';
    await session.send();
    expect(alerts).toEqual(["Couldn't send: the channel's member devices changed, please try again"]);
  });
});
