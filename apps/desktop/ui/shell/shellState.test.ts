import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createNotice } from './notice';
import {
  backToNavigation,
  chooseMainArea,
  clearChannel,
  closeRoster,
  emptySelection,
  removalNotice,
  removeServer,
  rosterVisible,
  selectChannel,
  selectConversation,
  selectServer,
  toggleRoster,
  type Selection,
} from './shellState';

const text = { id: 'c1', name: 'general', channel_type: 'text' };
const voice = { id: 'c2', name: 'lounge', channel_type: 'voice' };
const conversation = { id: 'd1', participant_id: 'u2', participant_username: 'bob' };

describe('selection', () => {
  it.each<[string, Selection, ReturnType<typeof chooseMainArea>]>([
    ['nothing', emptySelection, 'home'],
    ['a server', selectServer(emptySelection, 's1'), 'server-home'],
    ['a text channel', selectChannel(selectServer(emptySelection, 's1'), text), 'channel'],
    ['a voice channel', selectChannel(selectServer(emptySelection, 's1'), voice), 'voice'],
    ['a conversation', selectConversation(emptySelection, conversation), 'conversation'],
    ['a channel without a server', selectChannel(emptySelection, text), 'home'],
    ['a deleted channel', clearChannel(selectChannel(selectServer(emptySelection, 's1'), text)), 'server-home'],
  ])('%s shows %s', (_case, selection, area) => {
    expect(chooseMainArea(selection)).toBe(area);
  });

  it('selecting a server drops the channel and the open conversation', () => {
    const s = selectServer(selectChannel(selectConversation(emptySelection, conversation), text), 's2');
    expect(s).toMatchObject({ activeServer: 's2', activeChannel: null, activeConversation: null, pane: 'nav' });
  });

  it('the member list pane toggles on narrow screens and closing returns to chat', () => {
    const open = toggleRoster(selectChannel(selectServer(emptySelection, 's1'), text));
    expect(open).toMatchObject({ rosterOpen: true, pane: 'roster' });
    expect(rosterVisible(open)).toBe(true);
    expect(toggleRoster(open)).toMatchObject({ rosterOpen: false, pane: 'chat' });
    expect(closeRoster(open)).toMatchObject({ rosterOpen: false, pane: 'chat' });
    expect(backToNavigation(open).pane).toBe('nav');
    expect(rosterVisible({ ...open, activeServer: null })).toBe(false);
  });

  it('removal from the open server returns home; from another server keeps the selection', () => {
    const s = toggleRoster(selectChannel(selectServer(emptySelection, 's1'), text));
    expect(removeServer(s, 's2')).toBe(s);
    const removed = removeServer(s, 's1');
    expect(removed).toMatchObject({ activeServer: null, activeChannel: null, rosterOpen: false, pane: 'nav' });
    expect(chooseMainArea(removed)).toBe('home');
  });

  it.each([
    ['kicked', 'You were removed from Guild.'],
    ['banned', 'You were banned from Guild.'],
    ['deleted', 'Guild was deleted.'],
    ['left', null],
    [undefined, null],
  ])('reason %j gives notice %j', (reason, notice) => {
    expect(removalNotice({ server_id: 's1', server_name: 'Guild', reason })).toBe(notice);
  });
});

describe('notice banner', () => {
  afterEach(() => vi.useRealTimers());

  it('a second notice replaces the first and stays a full 6 s', () => {
    vi.useFakeTimers();
    const notice = createNotice();
    notice.show('first');
    vi.advanceTimersByTime(4_000);
    notice.show('second');
    expect(get(notice)).toBe('second');
    vi.advanceTimersByTime(5_999);
    expect(get(notice)).toBe('second');
    vi.advanceTimersByTime(1);
    expect(get(notice)).toBe('');
  });
});
