// Pure rules of channel messaging and navigation, as tables.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  memberCountText,
  marksUnread,
  addChannel,
  setUnread,
  slowmodeError,
  slowmodeFromInput,
  serverInitial,
} from '../servers/navigationRules';
import { attachmentSizeText, formatMessageTime } from './format';
import { mentionedUserIds, splitMentions } from './mentions';
import { parseRetryAfter, slowmodeWaitSeconds } from './slowmode';
import {
  applyMessageUpdate,
  mergeNewestPage,
  patchMessage,
  prependOlder,
  reactionToggle,
  startsGroup,
} from './timeline';
import { TypingTracker, takeTypingTurn, typingText } from './typing';
import type { ChannelMessage } from '../core/records';

const members = [
  { id: 'u1', username: 'alice' },
  { id: 'u2', username: 'Bob_2' },
  { id: 'u3', username: 'carol' },
];

describe('mentions', () => {
  it.each([
    ['hi @alice', ['u1']],
    ['@ALICE and @bob_2 and @alice again', ['u1', 'u2']],
    ['mail me: x@alice.org', []],
    ['@@carol', ['u3']],
    ['(@carol)', ['u3']],
    ['@alicex @ali', []],
    ['@bob_2: hi', ['u2']],
    ['@', []],
  ])('%j mentions %j', (text, ids) => {
    expect(mentionedUserIds(text, members)).toEqual(ids);
  });

  it.each([
    [
      'hi @alice!',
      ['alice'],
      [
        ['hi ', false],
        ['@alice', true],
        ['!', false],
      ],
    ],
    [
      '@Alice@alice',
      ['alice'],
      [
        ['@Alice', true],
        ['@alice', false],
      ],
    ],
    [
      'a_@alice @bob',
      ['alice', 'bob'],
      [
        ['a_@alice ', false],
        ['@bob', true],
      ],
    ],
    ['@alice', [], [['@alice', false]]],
    ['', ['alice'], []],
  ] as const)('%j with %j is highlighted as %j', (text, names, segments) => {
    expect(splitMentions(text, names).map((s) => [s.text, s.mention])).toEqual(segments);
  });
});

describe('typing', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [[], ''],
    [['alice'], 'alice is typing...'],
    [['alice', 'bob'], 'alice and bob are typing...'],
    [['alice', 'bob', 'carol'], 'Several people are typing...'],
    [['a', 'b', 'c', 'd'], 'Several people are typing...'],
  ])('%j reads %j', (names, text) => {
    expect(typingText(names)).toBe(text);
  });

  it('announces at most once per 2500 ms per key', () => {
    expect(takeTypingTurn('channel:t1', 10_000)).toBe(true);
    expect(takeTypingTurn('channel:t1', 12_499)).toBe(false);
    expect(takeTypingTurn('channel:t2', 12_499)).toBe(true);
    expect(takeTypingTurn('channel:t1', 12_500)).toBe(true);
  });

  it('expires a silent typist after 6 s, restarts on new events, and removes on a message', () => {
    vi.useFakeTimers();
    const seen: string[][] = [];
    const tracker = new TypingTracker((ids) => seen.push(ids));
    tracker.touch('u1');
    tracker.touch('u2');
    vi.advanceTimersByTime(4_000);
    tracker.touch('u1');
    vi.advanceTimersByTime(2_000);
    expect(seen.at(-1)).toEqual(['u1']);
    tracker.remove('u1');
    expect(seen.at(-1)).toEqual([]);
    tracker.touch('u3');
    tracker.clear();
    vi.advanceTimersByTime(10_000);
    expect(seen).toEqual([['u1'], ['u1', 'u2'], ['u1'], [], ['u3'], []]);
  });
});

describe('slowmode', () => {
  it.each([
    ['2.5', 2.5, 3],
    ['30', 30, 30],
    ['0', 0, 1],
    ['abc', null, 1],
    [null, null, 1],
  ])('Retry-After %j parses to %j and waits %i s', (header, parsed, wait) => {
    expect(parseRetryAfter(header)).toBe(parsed);
    expect(slowmodeWaitSeconds(parsed)).toBe(wait);
  });

  it.each([
    ['7.9', 7, null],
    ['-5', -5, 'Must be between 0 and 21600 seconds.'],
    ['21600', 21600, null],
    ['21601', 21601, 'Must be between 0 and 21600 seconds.'],
    ['', 15, null],
    ['e', 15, null],
  ])('custom entry %j chooses %j (error %j)', (text, chosen, error) => {
    expect(slowmodeFromInput(text, 15)).toBe(chosen);
    expect(slowmodeError(chosen)).toBe(error);
  });
});

describe('navigation texts and channel list', () => {
  it.each([
    [0, '0 members'],
    [1, '1 member'],
    [2, '2 members'],
  ])('%i reads %j', (count, text) => {
    expect(memberCountText(count)).toBe(text);
  });

  it('labels a server by its first character, whole emoji included', () => {
    expect([serverInitial('tesmora'), serverInitial('🚀 rockets'), serverInitial('')]).toEqual(['T', '🚀', '?']);
  });

  it('marks unread only for other channels and other authors', () => {
    expect(marksUnread({ channel_id: 'c2', user_id: 'u2' }, 'c1', 'u1')).toBe(true);
    expect(marksUnread({ channel_id: 'c1', user_id: 'u2' }, 'c1', 'u1')).toBe(false);
    expect(marksUnread({ channel_id: 'c2', user_id: 'u1' }, 'c1', 'u1')).toBe(false);
    expect(marksUnread({ user_id: 'u2' }, 'c1', 'u1')).toBe(false);
  });

  it('adds a channel once and flips its unread mark', () => {
    const one = addChannel([], { id: 'c1', name: 'general', channel_type: 'text' });
    expect(addChannel(one, { id: 'c1', name: 'again', channel_type: 'text' })).toBe(one);
    expect(setUnread(one, 'c1', true)[0].has_unread).toBe(true);
  });
});

describe('display texts', () => {
  it.each([
    [2048, '(2.0 KB)'],
    [1536, '(1.5 KB)'],
    [100, '(0.1 KB)'],
  ])('%i bytes read %j', (bytes, text) => {
    expect(attachmentSizeText(bytes)).toBe(text);
  });

  it('shows times as two-digit hour and minute', () => {
    expect(formatMessageTime(new Date(2024, 0, 1, 9, 5).toISOString())).toBe('09:05 AM');
    expect(formatMessageTime('not a date')).toBe('');
  });
});

const message = (id: string, user: string, extra: Partial<ChannelMessage> = {}): ChannelMessage => ({
  id,
  channel_id: 'c1',
  user_id: user,
  username: user,
  created_at: '2024-01-01T00:00:00Z',
  ...extra,
});

describe('timeline', () => {
  it('groups by author, and a hidden message ends its group', () => {
    const list = [
      message('1', 'a'),
      message('2', 'a'),
      message('3', 'b'),
      message('4', 'b', { is_hidden: true }),
      message('5', 'b'),
      message('6', 'a'),
    ];
    expect(list.map((_, i) => startsGroup(list, i))).toEqual([true, false, true, false, true, true]);
  });

  it('puts only new records of an older page in front', () => {
    const list = [message('3', 'a'), message('4', 'a')];
    expect(prependOlder(list, [message('1', 'a'), message('3', 'a')])?.map((m) => m.id)).toEqual(['1', '3', '4']);
    expect(prependOlder(list, [message('3', 'a')])).toBeNull();
  });

  it('patches the pinned list: an unpin leaves it, other fields merge', () => {
    const lists = {
      timeline: [message('1', 'a', { is_pinned: true })],
      pinned: [message('1', 'a', { is_pinned: true })],
    };
    expect(patchMessage(lists, '1', { is_pinned: false }).pinned).toEqual([]);
    expect(patchMessage(lists, '1', { is_locked: true }).pinned?.[0].is_locked).toBe(true);
    expect(patchMessage({ ...lists, pinned: null }, '1', { is_locked: true }).pinned).toBeNull();
  });

  it('applies message_updated: pin of an unknown record asks for the pinned list', () => {
    const lists = {
      timeline: [message('1', 'a'), message('2', 'a')],
      pinned: [message('1', 'a', { is_pinned: true })],
    };
    expect(applyMessageUpdate(lists, { id: '2', is_pinned: true })).toMatchObject({ reloadPinned: true });
    const unpinned = applyMessageUpdate(lists, { id: '1', is_pinned: false });
    expect([unpinned.pinned, unpinned.timeline[0].is_pinned]).toEqual([[], false]);
    expect(applyMessageUpdate(lists, { id: '1', content: 'x' }).pinned?.[0].content).toBe('x');
  });

  // Cases: the shown list, the page, the ids shown when the fetch began (one letter per record).
  it.each([
    ['new records join after the overlap', 'abc', 'bcd', 'abc', false, 'abcd', false],
    ['records of the covered stretch the page lacks were deleted', 'abcd', 'bd', 'abcd', false, 'abd', false],
    ['a page holding the whole history drops everything else', 'abcd', 'bd', 'abcd', true, 'bd', false],
    ['records that came live during the fetch stay after the page', 'abcx', 'bcd', 'abc', false, 'abcdx', false],
    ['older pages loaded during the fetch stay in front', 'zabc', 'bcd', 'abc', false, 'zabcd', false],
    ['a full page reaching no known record replaces them', 'abc', 'wxy', 'abc', false, 'wxy', true],
    ['a channel emptied meanwhile shows only live arrivals', 'abx', '', 'ab', true, 'x', false],
    ['an empty view takes the page', '', 'ab', '', true, 'ab', false],
  ])('merges the newest page after a reconnection: %s', (_case, shown, page, known, whole, expected, replaced) => {
    const records = (ids: string) => Array.from(ids, (id) => message(id, 'a'));
    const merged = mergeNewestPage(records(shown), records(page), new Set(known), whole);
    expect([merged.list.map((m) => m.id).join(''), merged.replaced]).toEqual([expected, replaced]);
  });

  it('takes the server copy of a record it merges', () => {
    const merged = mergeNewestPage([message('a', 'u')], [message('a', 'u', { is_edited: true })], new Set(['a']), true);
    expect(merged.list[0].is_edited).toBe(true);
  });

  it('toggles a reaction by whether the user is among its reactors', () => {
    const m = message('1', 'a', { reactions: [{ emoji: '👍', count: 1, user_ids: ['me'] }] });
    expect([reactionToggle(m, '👍', 'me'), reactionToggle(m, '👍', 'you'), reactionToggle(m, '🔥', 'me')]).toEqual([
      'remove',
      'add',
      'add',
    ]);
  });
});
