import { describe, expect, it } from 'vitest';
import { offerAction, panelPlace, rosterJoined, rosterLeft, rosterMuted, rostersFromWire } from './voiceRules';

const entry = (userId: string, muted = false) => ({ userId, username: userId, muted, speaking: false });

describe('offerAction', () => {
  it.each([
    ['no connection yet', null, 'a', 'b', 'answer'],
    [
      'both offered, we are lower',
      { signalingState: 'have-local-offer', hasRemoteDescription: false },
      'a',
      'b',
      'replace-and-answer',
    ],
    [
      'both offered, we are higher',
      { signalingState: 'have-local-offer', hasRemoteDescription: false },
      'b',
      'a',
      'ignore',
    ],
    ['the peer started over', { signalingState: 'stable', hasRemoteDescription: true }, 'b', 'a', 'replace-and-answer'],
    ['a connection not yet negotiated', { signalingState: 'stable', hasRemoteDescription: false }, 'a', 'b', 'answer'],
  ] as const)('%s: %s', (_case, held, self, from, action) => {
    expect(offerAction(held, self, from)).toBe(action);
  });
});

describe('rosters', () => {
  it('reads the server answer, skipping what is not a list', () => {
    expect(rostersFromWire({ c1: [{ user_id: 'u1', username: 'ann', muted: true }], c2: 'junk' })).toEqual({
      c1: [{ userId: 'u1', username: 'ann', muted: true, speaking: false }],
    });
    expect(rostersFromWire([1, 2])).toEqual({});
  });

  it('moves a joining user to the end with the new data and creates the list when absent', () => {
    const rosters = { c1: [entry('a'), entry('b')] };
    expect(rosterJoined(rosters, 'c1', { user_id: 'a', username: 'a', muted: true }).c1).toEqual([
      entry('b'),
      entry('a', true),
    ]);
    expect(rosterJoined(rosters, 'c2', { user_id: 'z', username: 'z' }).c2).toEqual([entry('z')]);
  });

  it('drops the channel key when its last participant leaves and keeps order on mute changes', () => {
    const rosters = { c1: [entry('a')], c2: [entry('b'), entry('c')] };
    expect(rosterLeft(rosters, 'c1', 'a')).toEqual({ c2: rosters.c2 });
    expect(rosterLeft(rosters, 'c2', 'b')).toEqual({ c1: rosters.c1, c2: [entry('c')] });
    expect(rosterMuted(rosters, 'c2', 'b', true).c2).toEqual([entry('b', true), entry('c')]);
  });
});

describe('panelPlace', () => {
  it.each([
    [
      { status: 'connected', channelId: 'c1' },
      { here: true, connectedHere: true, connectingHere: false, elsewhere: false },
    ],
    [
      { status: 'connecting', channelId: 'c1' },
      { here: true, connectedHere: false, connectingHere: true, elsewhere: false },
    ],
    [
      { status: 'idle', channelId: 'c1' },
      { here: true, connectedHere: false, connectingHere: false, elsewhere: false },
    ],
    [
      { status: 'connected', channelId: 'c2' },
      { here: false, connectedHere: false, connectingHere: false, elsewhere: true },
    ],
    [
      { status: 'idle', channelId: null },
      { here: false, connectedHere: false, connectingHere: false, elsewhere: false },
    ],
  ])('%o', (state, place) => {
    expect(panelPlace(state, 'c1')).toEqual(place);
  });
});
