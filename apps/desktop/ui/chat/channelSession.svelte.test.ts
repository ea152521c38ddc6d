// The channel session over plain fakes: answers for a channel the view has left are dropped, drafts
// stay per channel, notifications wait for decryption, and send failures come back in order.
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { TimeoutError } from '../core/timeout';
import type { TextState } from '../crypto/display';
import { ChannelSession, type ChannelDeps, type ChannelRequests } from './channelSession.svelte';
import { SendChannelMessageError } from './messageApi';
import { sendFailureAlert } from './sending';
import { fakeCommonDeps, settle, type FakeCommon } from './testing/fakes';
import type { ChannelMessage } from '../core/records';

function record(id: string, fields: Partial<ChannelMessage> = {}): ChannelMessage {
  return { id, channel_id: 'c1', user_id: 'u2', username: 'bob', created_at: '2024-01-01T00:00:00Z', ...fields };
}

const fail = () => Promise.reject(new Error('not expected in this test'));

type FakeRequests = { [K in keyof ChannelRequests]: Mock<ChannelRequests[K]> };

function fakeRequests(): FakeRequests {
  return {
    listMessages: vi.fn(async () => []),
    listPinned: vi.fn(async () => []),
    sendChannelMessage: vi.fn(fail),
    editMessage: vi.fn(fail),
    deleteMessage: vi.fn(fail),
    hideMessage: vi.fn(fail),
    unhideMessage: vi.fn(fail),
    lockMessage: vi.fn(fail),
    unlockMessage: vi.fn(fail),
    pinMessage: vi.fn(fail),
    unpinMessage: vi.fn(fail),
    setPinVisibility: vi.fn(fail),
    addReaction: vi.fn(fail),
    removeReaction: vi.fn(fail),
    fetchChannelMemberDevices: vi.fn(async () => [{ device_id: 'dev-me', public_key: 'pub' }]),
    listMembers: vi.fn(async () => []),
    fetchMyRole: vi.fn(async () => ({ role: 'member' })),
  } as unknown as FakeRequests;
}

let cleanup: () => void;
let session: ChannelSession;
let common: FakeCommon;
let requests: ReturnType<typeof fakeRequests>;

function open(channelId: string): void {
  session.openChannel(channelId);
  flushSync();
}

beforeEach(() => {
  common = fakeCommonDeps();
  requests = fakeRequests();
  const deps: ChannelDeps = {
    ...common,
    requests,
    cache: {
      readChannelCache: async () => [],
      replaceChannelCache: async () => undefined,
      deleteChannelCacheRow: async () => undefined,
    },
    forgetDecrypted: async () => undefined,
  };
  cleanup = $effect.root(() => {
    session = new ChannelSession(deps);
    session.setCurrentUser('me');
    session.openServer('s1');
    session.start();
  });
});

afterEach(() => {
  session.stop();
  cleanup();
  vi.restoreAllMocks();
});

describe('channel session', () => {
  it('drops the history of a channel the view has left', async () => {
    let answerFirst: (records: ChannelMessage[]) => void = () => undefined;
    requests.listMessages.mockImplementation((channelId: string) =>
      channelId === 'c1'
        ? new Promise((resolve) => (answerFirst = resolve))
        : Promise.resolve([record('m2', { channel_id: 'c2', content: 'second' })]),
    );
    open('c1');
    await settle();
    open('c2');
    await settle();
    answerFirst([record('m1', { content: 'first' })]);
    await settle();
    expect(session.timeline.map((message) => message.id)).toEqual(['m2']);
    expect(session.loading).toBe(false);
  });

  it('keeps a draft per channel', async () => {
    open('c1');
    session.composer.text = 'half a thought';
    open('c2');
    expect(session.composer.text).toBe('');
    open('c1');
    expect(session.composer.text).toBe('half a thought');
  });

  it('announces plaintext at once, encrypted messages only once decrypted, and never our own', async () => {
    common.decryptors.decryptRatchetText = async (message, _entry, context) => {
      await settle();
      context.setTextState(message.id, { status: 'done', text: 'secret words' } satisfies TextState);
      return 'settled';
    };
    open('c1');
    await settle();
    const deliver = (payload: ChannelMessage) => common.gateway.deliver('new_message', payload);
    deliver(record('p1', { content: 'plain words', nickname: 'Bobby' }));
    deliver(record('own', { user_id: 'me', content: 'mine' }));
    deliver(
      record('e1', {
        is_encrypted: true,
        recipients: [
          { device_id: 'dev-me', ciphertext: 'c', nonce: 'n', sender_public_key: 'pub', ratchet_header_json: '{}' },
        ],
      }),
    );
    deliver(record('p1', { content: 'plain words' }));
    expect(common.notified).toEqual([['Bobby', 'plain words']]);
    flushSync();
    await settle();
    await settle();
    expect(common.notified).toEqual([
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
    requests.sendChannelMessage.mockRejectedValue(failure);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    open('c1');
    await settle();
    session.composer.text = '  hello  ';
    const outcome = await session.send();
    expect(sendFailureAlert(outcome, 'devices changed')).toBe(alert);
    expect(session.slowmodeRemaining).toBe(wait);
    expect(session.composer.text).toBe('  hello  ');
    expect(requests.sendChannelMessage).toHaveBeenCalledWith(
      expect.objectContaining({ text: 'hello', channelId: 'c1' }),
    );
  });

  describe('a sender device the list does not hold yet', () => {
    const me = { device_id: 'dev-me', public_key: 'pub' };
    const newcomer = { device_id: 'dev-new', public_key: 'key-new' };
    const fromNewcomer = (id: string) =>
      record(id, {
        is_encrypted: true,
        recipients: [
          { device_id: 'dev-me', ciphertext: 'c', nonce: 'n', sender_public_key: 'key-new', ratchet_header_json: '{}' },
        ],
      });
    let events: string[];

    beforeEach(() => {
      events = [];
      // Decrypts when the session's lookup finds the sender, as the real decryption does.
      common.decryptors.decryptRatchetText = async (message, entry, context) => {
        context.setTextState(message.id, { status: 'loading', text: null });
        const sender = await context.findSender!(entry.sender_public_key);
        await settle();
        if (sender) events.push(`decrypted ${message.id}`);
        context.setTextState(message.id, { status: 'done', text: sender ? `text of ${message.id}` : null });
        return sender ? 'settled' : 'sender-unlisted';
      };
    });

    const texts = () => session.timeline.map((message) => session.decryption.textStates.get(message.id)?.text ?? null);
    const deliver = (payload: ChannelMessage) => common.gateway.deliver('new_message', payload);

    it('reads its messages after one refetch that all of them share', async () => {
      requests.fetchChannelMemberDevices.mockResolvedValueOnce([me]).mockResolvedValue([me, newcomer]);
      open('c1');
      await settle();
      deliver(fromNewcomer('n1'));
      deliver(fromNewcomer('n2'));
      flushSync();
      await vi.waitFor(() => expect(texts()).toEqual(['text of n1', 'text of n2']));
      expect(requests.fetchChannelMemberDevices).toHaveBeenCalledTimes(2);
      expect(session.memberDevices).toEqual([me, newcomer]);
    });

    it.each([
      [
        'the channel opens again',
        () => {
          open('c2');
          open('c1');
        },
      ],
      ['a member joins', () => common.gateway.deliver('member_joined', { server_id: 's1', user_id: 'u9' })],
    ])('tries again when %s', async (_when, trigger) => {
      requests.listMessages.mockImplementation(async (channelId: string) =>
        channelId === 'c1' ? [fromNewcomer('n1')] : [],
      );
      requests.fetchChannelMemberDevices
        .mockResolvedValueOnce([me])
        .mockResolvedValueOnce([me])
        .mockResolvedValue([me, newcomer]);
      open('c1');
      await vi.waitFor(() => expect(session.decryption.textStates.get('n1')).toEqual({ status: 'done', text: null }));
      trigger();
      flushSync();
      await vi.waitFor(() =>
        expect(session.decryption.textStates.get('n1')).toEqual({ status: 'done', text: 'text of n1' }),
      );
    });

    it('announces a live message read only on a later attempt, once', async () => {
      requests.fetchChannelMemberDevices
        .mockResolvedValueOnce([me])
        .mockResolvedValueOnce([me])
        .mockResolvedValue([me, newcomer]);
      open('c1');
      await settle();
      deliver(fromNewcomer('n1'));
      flushSync();
      await vi.waitFor(() => expect(session.decryption.textStates.get('n1')).toEqual({ status: 'done', text: null }));
      expect(common.notified).toEqual([]);
      common.gateway.deliver('member_joined', { server_id: 's1', user_id: 'u9' });
      flushSync();
      await vi.waitFor(() =>
        expect(session.decryption.textStates.get('n1')).toEqual({ status: 'done', text: 'text of n1' }),
      );
      await settle();
      expect(common.notified).toEqual([['bob', 'text of n1']]);
    });

    it('lets a reply wait until what the new device sent is decrypted', async () => {
      requests.fetchChannelMemberDevices
        .mockResolvedValueOnce([me])
        .mockResolvedValueOnce([me])
        .mockResolvedValue([me, newcomer]);
      const mismatch = new SendChannelMessageError(
        400,
        'encrypted_for must contain exactly every currently-registered device',
        null,
      );
      requests.sendChannelMessage.mockImplementation(async (input) => {
        events.push(`send to ${input.devices.length} devices`);
        if (input.devices.length < 2) throw mismatch;
        return record('reply', { user_id: 'me', content: 'reply' });
      });
      open('c1');
      await settle();
      deliver(fromNewcomer('n1'));
      flushSync();
      await vi.waitFor(() => expect(session.decryption.textStates.get('n1')).toEqual({ status: 'done', text: null }));
      session.composer.text = 'welcome';
      await session.send();
      expect(events).toEqual(['send to 1 devices', 'decrypted n1', 'send to 2 devices']);
      expect(session.decryption.textStates.get('n1')?.text).toBe('text of n1');
    });
  });

  it('after a reconnection merges the newest page without touching decryption states', async () => {
    const entry = {
      device_id: 'dev-me',
      ciphertext: 'c',
      nonce: 'n',
      sender_public_key: 'pub',
      ratchet_header_json: '{}',
    };
    let decryptions = 0;
    common.decryptors.decryptRatchetText = async (message, _entry, context) => {
      decryptions += 1;
      context.setTextState(message.id, { status: 'done', text: 'kept words' });
      return 'settled';
    };
    const older = Array.from({ length: 3 }, (_, n) => record(`old${n}`, { content: `old ${n}` }));
    const kept = (fields: Partial<ChannelMessage> = {}) =>
      record('kept', { is_encrypted: true, recipients: [entry], ...fields });
    requests.listMessages.mockResolvedValue([...older, kept(), record('gone', { content: 'gone' })]);
    open('c1');
    await settle();
    flushSync();
    await settle();
    expect(session.decryption.textStates.get('kept')).toEqual({ status: 'done', text: 'kept words' });

    // Meanwhile: "gone" was deleted, "new" was sent, "kept" was edited; "live" arrives during the fetch.
    let answer: (records: ChannelMessage[]) => void = () => undefined;
    requests.listMessages.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    common.gateway.reconnect();
    common.gateway.deliver('new_message', record('live', { content: 'live' }));
    answer([...older, kept({ is_edited: true }), record('new', { content: 'new' })]);
    await settle();
    flushSync();
    expect(session.timeline.map((message) => [message.id, message.is_edited ?? false])).toEqual([
      ['old0', false],
      ['old1', false],
      ['old2', false],
      ['kept', true],
      ['new', false],
      ['live', false],
    ]);
    expect([session.decryption.textStates.get('kept'), decryptions]).toEqual([
      { status: 'done', text: 'kept words' },
      1,
    ]);
    expect(requests.listPinned).toHaveBeenCalledTimes(2);
    expect(requests.fetchChannelMemberDevices).toHaveBeenCalledTimes(2);
  });

  it('after a reconnection loads the history again when its load had failed', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    requests.listMessages.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    open('c1');
    await settle();
    expect(session.encryptionError).toMatch(/^Encrypted messaging is currently unavailable/);

    requests.listMessages.mockResolvedValue([record('m1', { content: 'back' })]);
    common.gateway.reconnect();
    await settle();
    expect([session.encryptionError, session.timeline.map((message) => message.id)]).toEqual([null, ['m1']]);
  });

  it('refetches the devices once after a device-set mismatch, then reports a second one', async () => {
    const mismatch = new SendChannelMessageError(
      400,
      'encrypted_for must contain exactly every currently-registered device',
      null,
    );
    requests.sendChannelMessage
      .mockRejectedValueOnce(mismatch)
      .mockResolvedValueOnce(record('m9', { user_id: 'me', content: 'x' }));
    open('c1');
    await settle();
    session.composer.text = 'x';
    expect(await session.send()).toEqual({ kind: 'sent' });
    expect(requests.sendChannelMessage).toHaveBeenCalledTimes(2);
    expect(requests.fetchChannelMemberDevices).toHaveBeenCalledTimes(2);
    expect([session.composer.text, session.timeline.map((message) => message.id)]).toEqual(['', ['m9']]);

    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    requests.sendChannelMessage.mockRejectedValue(mismatch);
    session.composer.text = 'y';
    expect(await session.send()).toEqual({ kind: 'devices-changed' });
    expect(requests.sendChannelMessage).toHaveBeenCalledTimes(4);
  });

  it('answers a failed action with its message and leaves the message as it was', async () => {
    requests.listMessages.mockResolvedValue([record('m1', { content: 'keep me', user_id: 'me' })]);
    requests.hideMessage.mockRejectedValue(new Error('Not allowed'));
    open('c1');
    await settle();
    const [shown] = session.preparedTimeline;
    expect(await session.hide(shown)).toEqual({ kind: 'failed', message: 'Not allowed' });
    expect(session.timeline[0].is_hidden).toBeUndefined();
  });

  it('refuses to reveal a pinned message that has not been decrypted yet, sending nothing', async () => {
    const entry = {
      device_id: 'dev-me',
      ciphertext: 'c',
      nonce: 'n',
      sender_public_key: 'pub',
      ratchet_header_json: '{}',
    };
    requests.listMessages.mockResolvedValue([
      record('m1', { is_encrypted: true, is_pinned: true, recipients: [entry] }),
    ]);
    open('c1');
    await settle();
    await session.pinVisibility(session.preparedTimeline[0]);
    expect(session.pendingReveal?.id).toBe('m1');
    expect(await session.confirmReveal()).toEqual({ kind: 'not-yet-decrypted' });
    expect(requests.setPinVisibility).not.toHaveBeenCalled();
  });
});
