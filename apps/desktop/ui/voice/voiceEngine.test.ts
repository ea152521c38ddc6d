import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeVoiceWorld, levels, settle, type Member } from './testing/fakeVoiceWorld';

const CHANNEL = 'ch-1';

let world: FakeVoiceWorld;

beforeEach(() => {
  world = new FakeVoiceWorld();
  levels.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

async function join(member: Member, channelId = CHANNEL): Promise<void> {
  await member.engine.joinVoiceChannel(channelId, 'lounge', 'srv');
  await settle();
}

const offersSent = (member: Member) =>
  member.sent.filter((frame) => frame.type === 'voice-offer').map((frame) => frame.payload.to_user);

function expectFullMesh(ids: string[]): void {
  for (const id of ids) {
    expect(world.links(id), `links of ${id}`).toEqual(ids.filter((other) => other !== id).sort());
    expect(world.open(id)).toHaveLength(ids.length - 1);
  }
}

describe('joining and the offer rule', () => {
  it('joins an empty channel without offering, then newcomers offer to everyone present', async () => {
    const [a, b, c] = ['a', 'b', 'c'].map((id) => world.add(id, `user ${id}`));
    await join(a);
    expect(get(a.engine.voiceState)).toEqual({
      status: 'connected',
      channelId: CHANNEL,
      channelName: 'lounge',
      serverId: 'srv',
      error: null,
    });
    expect(get(a.engine.voiceParticipants).size).toBe(0);
    expect(offersSent(a)).toEqual([]);

    await join(b);
    await join(c);
    expect(offersSent(a)).toEqual([]);
    expect(offersSent(b)).toEqual(['a']);
    expect(offersSent(c).sort()).toEqual(['a', 'b']);
    expectFullMesh(['a', 'b', 'c']);
    // Present participants learn of newcomers from the roster events; nobody lists themself.
    expect([...get(a.engine.voiceParticipants).keys()]).toEqual(['b', 'c']);
    expect([...get(c.engine.voiceParticipants).values()].map((p) => p.username)).toEqual(['user a', 'user b']);
    // Each connection asked for its own ICE servers and carries the microphone.
    for (const pc of world.open('c')) {
      expect(pc.configuration.iceServers).toEqual([{ urls: 'stun:c.example.org' }]);
      expect(pc.senders).toEqual(c.microphones[0].tracks);
    }
  });

  it('adds the candidates that came before the description right after it, and every far candidate once', async () => {
    const [a, b] = [world.add('a'), world.add('b')];
    await join(a);
    await join(b);
    // The answerer's candidate leaves before its answer, so the offerer had to keep it waiting.
    const answerFrames = a.sent.map((frame) => frame.type);
    expect(answerFrames.indexOf('voice-ice-candidate')).toBeLessThan(answerFrames.indexOf('voice-answer'));
    const [aPc] = world.open('a');
    const [bPc] = world.open('b');
    expect(bPc.added).toEqual([{ candidate: `host ${aPc.ufrag}`, usernameFragment: aPc.ufrag }]);
    expect(aPc.added).toEqual([{ candidate: `host ${bPc.ufrag}`, usernameFragment: bPc.ufrag }]);
  });

  it('ignores an offer for another channel', async () => {
    const a = world.add('a');
    await join(a);
    world.deliverTo('a', 'voice-offer', {
      channel_id: 'elsewhere',
      from_user: 'x',
      sdp: { type: 'offer', sdp: 'v=0\r\n' },
    });
    await settle();
    expect(a.pcs).toHaveLength(0);
  });

  it.each([
    [2, ['a', 'b']],
    [3, ['a', 'b', 'c']],
    [4, ['d', 'b', 'a', 'c']],
  ])('settles %i people joining at the same moment into one connection per pair', async (_n, ids) => {
    world.joinDelay = 3;
    const members = ids.map((id) => world.add(id));
    await Promise.all(members.map((member) => member.engine.joinVoiceChannel(CHANNEL, 'lounge', 'srv')));
    await settle(60);
    // Everyone saw everyone in the join answer, so both sides of every pair offered.
    for (const member of members) expect(offersSent(member).length).toBe(ids.length - 1);
    expectFullMesh(ids);
    for (const member of members) expect(get(member.engine.voiceState).status).toBe('connected');
  });

  it('answers an offer that came before its own join answer instead of offering too', async () => {
    const [a, b] = [world.add('a'), world.add('b')];
    world.joinDelay = 0;
    await join(a);
    world.joinDelay = 8;
    const slow = b.engine.joinVoiceChannel(CHANNEL, 'lounge', 'srv');
    // While b waits for its join answer, a re-joins, finds b seated and offers to it.
    await settle(1);
    await a.engine.leaveVoiceChannel();
    world.joinDelay = 0;
    await a.engine.joinVoiceChannel(CHANNEL, 'lounge', 'srv');
    await slow;
    await settle();
    expect(offersSent(b)).toEqual([]);
    expectFullMesh(['a', 'b']);
  });
});

describe('leaving, failures and the gateway', () => {
  it('a leave and a re-join heal the mesh', async () => {
    const [a, b, c] = ['a', 'b', 'c'].map((id) => world.add(id));
    for (const member of [a, b, c]) await join(member);
    await b.engine.leaveVoiceChannel();
    await settle();
    expect(get(b.engine.voiceState)).toEqual({
      status: 'idle',
      channelId: null,
      channelName: null,
      serverId: null,
      error: null,
    });
    expect(world.open('b')).toHaveLength(0);
    expect(b.microphones[0].tracks[0].stopped).toBe(true);
    expect(b.audio.every((element) => element.removed && element.srcObject === null)).toBe(true);
    expect([...get(a.engine.voiceParticipants).keys()]).toEqual(['c']);
    expect(world.links('a')).toEqual(['c']);

    await join(b);
    expectFullMesh(['a', 'b', 'c']);
  });

  it('takes the seat again after the gateway came back, and the others connect afresh', async () => {
    const [a, b, c] = ['a', 'b', 'c'].map((id) => world.add(id));
    for (const member of [a, b, c]) await join(member);
    world.drop('b');
    await settle();
    expect(world.links('a')).toEqual(['c']);
    b.reconnect();
    await settle(60);
    expectFullMesh(['a', 'b', 'c']);
    expect(get(b.engine.voiceState).status).toBe('connected');
  });

  it.each([
    ['NotAllowedError', 'Microphone permission denied'],
    ['PermissionDeniedError', 'Microphone permission denied'],
    ['NotFoundError', 'No microphone found'],
    ['NotReadableError', 'Could not join voice channel'],
  ])('a microphone refused with %s fails the join with "%s"', async (name, text) => {
    const a = world.add('a');
    a.refuseMicrophone = Object.assign(new Error('refused'), { name });
    await join(a);
    expect(get(a.engine.voiceState)).toEqual({
      status: 'idle',
      channelId: CHANNEL,
      channelName: 'lounge',
      serverId: 'srv',
      error: text,
    });
    expect(world.calls).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('Failed to join voice channel:', expect.any(Error));
    // Trying again works and starts from a clean state.
    await join(a);
    expect(get(a.engine.voiceState)).toMatchObject({ status: 'connected', error: null });
    expect(world.calls).toEqual([`a leave ${CHANNEL}`, `a join ${CHANNEL}`]);
  });

  it('a refused seat fails the join and stops the microphone', async () => {
    const a = world.add('a');
    a.refuseJoin = true;
    await join(a);
    expect(get(a.engine.voiceState)).toMatchObject({
      status: 'idle',
      channelId: CHANNEL,
      error: 'Could not join voice channel',
    });
    expect(a.microphones[0].tracks[0].stopped).toBe(true);
  });

  it('a leave while the microphone is being opened abandons the join', async () => {
    const a = world.add('a');
    const joining = a.engine.joinVoiceChannel(CHANNEL, 'lounge', 'srv');
    await a.engine.leaveVoiceChannel();
    await joining;
    await settle();
    expect(world.seats.size).toBe(0);
    expect(a.microphones[0].tracks[0].stopped).toBe(true);
    expect(get(a.engine.voiceState).status).toBe('idle');
  });
});

describe('connections that fail', () => {
  const links = (member: Member) => Object.fromEntries(get(member.engine.voiceLinks));
  const connectAll = () => {
    for (const id of world.members.keys()) for (const pc of world.open(id)) pc.changeState('connected');
  };
  const failAll = () => {
    for (const id of world.members.keys()) for (const pc of world.open(id)) pc.changeState('failed');
  };

  async function pair(): Promise<[Member, Member]> {
    const [a, b] = [world.add('a'), world.add('b')];
    await join(a);
    await join(b);
    expect([links(a), links(b)]).toEqual([{ b: 'connecting' }, { a: 'connecting' }]);
    connectAll();
    expect([links(a), links(b)]).toEqual([{ b: 'connected' }, { a: 'connected' }]);
    vi.useFakeTimers();
    return [a, b];
  }

  afterEach(() => vi.useRealTimers());

  it('is closed, said so on both tiles, and built again by the side that keeps its offer', async () => {
    const [a, b] = await pair();
    const [failed] = world.open('a');
    world.open('b')[0].changeState('disconnected');
    expect(links(b)).toEqual({ a: 'reconnecting' });
    failAll();
    expect(failed.signalingState).toBe('closed');
    expect([world.open('a'), world.open('b')]).toEqual([[], []]);
    expect([links(a), links(b)]).toEqual([{ b: 'reconnecting' }, { a: 'reconnecting' }]);
    expect([...get(a.engine.voiceParticipants).keys()]).toEqual(['b']);

    await vi.advanceTimersByTimeAsync(1_999);
    expect(offersSent(b)).toEqual(['a']);
    await vi.advanceTimersByTimeAsync(1);
    expect(offersSent(b)).toEqual(['a', 'a']);
    expect(offersSent(a)).toEqual([]);
    await vi.advanceTimersByTimeAsync(10);
    expectFullMesh(['a', 'b']);
    connectAll();
    expect([links(a), links(b)]).toEqual([{ b: 'connected' }, { a: 'connected' }]);
  });

  it('is rebuilt at most three times in a row, then shown as lost; a working connection starts the count again', async () => {
    const [a, b] = await pair();
    for (let round = 0; round < 3; round += 1) {
      failAll();
      await vi.advanceTimersByTimeAsync(2_010);
      expectFullMesh(['a', 'b']);
    }
    connectAll();
    for (let round = 0; round < 3; round += 1) {
      failAll();
      await vi.advanceTimersByTimeAsync(2_010);
    }
    failAll();
    await vi.advanceTimersByTimeAsync(60_000);
    expect([world.open('a'), world.open('b')]).toEqual([[], []]);
    expect([links(a), links(b)]).toEqual([{ b: 'lost' }, { a: 'lost' }]);
    expect(offersSent(b)).toHaveLength(7);
  });

  it('the waiting side shows the connection lost when no new offer comes, and a leave forgets it', async () => {
    const [a, b] = await pair();
    b.online = false; // b's frames no longer arrive, its seat stays
    world.open('a')[0].changeState('failed');
    await vi.advanceTimersByTimeAsync(19_999);
    expect(links(a)).toEqual({ b: 'reconnecting' });
    await vi.advanceTimersByTimeAsync(1);
    expect(links(a)).toEqual({ b: 'lost' });
    world.deliverTo('a', 'voice_participant_left', { channel_id: CHANNEL, user_id: 'b' });
    await vi.advanceTimersByTimeAsync(0);
    expect(links(a)).toEqual({});
  });

  it('a leave cancels a pending rebuild', async () => {
    const [a, b] = await pair();
    failAll();
    await b.engine.leaveVoiceChannel();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(offersSent(b)).toEqual(['a']);
    expect(links(b)).toEqual({});
    expect(links(a)).toEqual({});
  });
});

describe('mute and deafen', () => {
  it('deafening mutes and silences, undeafening keeps the microphone muted, and both carry over', async () => {
    const [a, b] = [world.add('a'), world.add('b')];
    await join(a);
    await join(b);
    b.engine.toggleVoiceDeafen();
    await settle();
    expect([get(b.engine.voiceMuted), get(b.engine.voiceDeafened)]).toEqual([true, true]);
    expect(b.microphones[0].tracks[0].enabled).toBe(false);
    expect(b.audio.map((element) => element.muted)).toEqual([true]);
    expect(get(a.engine.voiceParticipants).get('b')?.muted).toBe(true);
    expect(get(a.engine.voiceRosters)[CHANNEL].map((p) => [p.userId, p.muted])).toEqual([
      ['a', false],
      ['b', true],
    ]);

    b.engine.toggleVoiceDeafen();
    expect([get(b.engine.voiceMuted), get(b.engine.voiceDeafened)]).toEqual([true, false]);
    expect(b.audio.map((element) => element.muted)).toEqual([false]);

    b.engine.toggleVoiceDeafen();
    await b.engine.leaveVoiceChannel();
    await join(b);
    // The new microphone starts muted, new audio starts silenced, and the others are told.
    expect(b.microphones[1].tracks[0].enabled).toBe(false);
    expect(b.audio.at(-1)?.muted).toBe(true);
    expect(get(a.engine.voiceParticipants).get('b')?.muted).toBe(true);
    expect(world.calls.filter((call) => call.startsWith('b mute'))).toEqual([
      `b mute ${CHANNEL} true`,
      `b mute ${CHANNEL} true`,
    ]);
  });

  it('mute does nothing outside a channel and keeps the local state when the broadcast fails', async () => {
    const a = world.add('a');
    a.engine.toggleVoiceMute();
    expect(get(a.engine.voiceMuted)).toBe(false);
    await join(a);
    world.seats.clear();
    a.engine.toggleVoiceMute();
    await settle();
    expect(get(a.engine.voiceMuted)).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('Failed to broadcast mute state:', expect.any(Error));
  });
});

describe('speaking detection', () => {
  it('follows the per-frame mean against the threshold and writes only changes', async () => {
    const [a, b] = [world.add('a'), world.add('b')];
    await join(a);
    await join(b);
    let writes = 0;
    const unsubscribe = a.engine.voiceParticipants.subscribe(() => (writes += 1));
    const speaking = () => get(a.engine.voiceParticipants).get('b')?.speaking;
    const seen: (boolean | undefined)[] = [];
    for (const level of [0, 12, 13, 200, 13, 12, 13, 0]) {
      levels.set('b', level);
      a.frames.run();
      seen.push(speaking());
    }
    unsubscribe();
    expect(seen).toEqual([false, false, true, true, true, false, true, false]);
    expect(writes - 1).toBe(4);
  });

  it('stops the monitor and closes its audio context when the peer goes', async () => {
    const [a, b] = [world.add('a'), world.add('b')];
    await join(a);
    await join(b);
    expect(a.frames.pending).toBe(1);
    await b.engine.leaveVoiceChannel();
    await settle();
    expect(a.frames.pending).toBe(0);
    expect(a.contexts.every((context) => context.closed)).toBe(true);
  });
});

describe('rosters', () => {
  it('loads them, and keeps them live on the roster events', async () => {
    const [a, b, c] = ['a', 'b', 'c'].map((id) => world.add(id, `user ${id}`));
    await join(a);
    await join(b, 'ch-2');
    await c.engine.loadVoiceRosters('srv');
    const names = () =>
      Object.fromEntries(
        Object.entries(get(c.engine.voiceRosters)).map(([id, list]) => [id, list.map((p) => p.userId)]),
      );
    expect(names()).toEqual({ [CHANNEL]: ['a'], 'ch-2': ['b'] });
    expect(get(c.engine.voiceRosters)[CHANNEL][0]).toEqual({
      userId: 'a',
      username: 'user a',
      muted: false,
      speaking: false,
    });

    await join(b);
    expect(names()).toEqual({ [CHANNEL]: ['a', 'b'] });
    await a.engine.leaveVoiceChannel();
    await join(a);
    expect(names()).toEqual({ [CHANNEL]: ['b', 'a'] });
    await a.engine.leaveVoiceChannel();
    await b.engine.leaveVoiceChannel();
    await settle();
    expect(names()).toEqual({});
  });

  it.each([
    ['refused', false],
    ['unreadable', true],
  ] as const)('keeps the rosters as they were when the answer is %s', async (answer, logged) => {
    const a = world.add('a');
    await join(a);
    await a.engine.loadVoiceRosters('srv');
    world.rostersAnswer = answer;
    await a.engine.loadVoiceRosters('srv');
    expect(Object.keys(get(a.engine.voiceRosters))).toEqual([CHANNEL]);
    expect(vi.mocked(console.warn).mock.calls.some(([text]) => text === 'Failed to load voice rosters:')).toBe(logged);
  });
});
