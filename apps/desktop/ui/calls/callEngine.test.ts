import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { CONNECT_TIMEOUT_MS, ENDED_DISPLAY_MS, RING_TIMEOUT_MS } from './constants';
import { callHeading, choosePictures, mediaErrorText } from './rules';
import { engineOnFakes, FakeStream, FakeTrack } from './testing/fakes';

const PEER = 'u-peer';
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.useRealTimers());

/** We ring the peer and they answer; the connection comes up. */
async function outgoingConnected(withVideo = true) {
  const world = engineOnFakes();
  await world.engine.startCall(PEER, 'peer', withVideo);
  world.gateway.deliver('call-accept', PEER);
  world.gateway.deliver('webrtc-answer', PEER, { sdp: { type: 'answer', sdp: 'their-answer' } });
  await flush();
  world.pc().reach('connected');
  return world;
}

/** The peer rings us with an offer, and we accept. */
async function incomingConnected(withVideo = false) {
  const world = engineOnFakes();
  world.gateway.deliver('call-invite', PEER, { from_username: 'peer', with_video: withVideo });
  world.gateway.deliver('webrtc-offer', PEER, { sdp: { type: 'offer', sdp: 'their-offer' } });
  await world.engine.acceptCall();
  world.pc().reach('connected');
  return world;
}

const status = (world: ReturnType<typeof engineOnFakes>) => get(world.engine.stores.callState);

describe('ringing', () => {
  it('rings the peer with an invite then the offer, and gives up after 45 s with "No answer"', async () => {
    const world = engineOnFakes();
    await world.engine.startCall(PEER, 'peer', true);
    expect(world.media.getUserMedia).toHaveBeenCalledWith({
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      video: true,
    });
    expect(world.pc().configuration).toEqual({ iceServers: [{ urls: 'stun:stun.example.org' }] });
    expect(world.pc().senders.map((s) => s.track.kind)).toEqual(['audio', 'video']);
    expect(world.gateway.sent).toEqual([
      { type: 'call-invite', payload: { to_user: PEER, with_video: true, from_username: 'me' } },
      { type: 'webrtc-offer', payload: { to_user: PEER, sdp: { type: 'offer', sdp: 'offer-1' } } },
    ]);
    expect(status(world)).toMatchObject({ status: 'outgoing', peerId: PEER, peerUsername: 'peer', withVideo: true });

    await vi.advanceTimersByTimeAsync(RING_TIMEOUT_MS - 1);
    expect(status(world).status).toBe('outgoing');
    await vi.advanceTimersByTimeAsync(1);
    expect(world.gateway.types().at(-1)).toBe('call-cancel');
    expect(status(world)).toMatchObject({ status: 'ended', endReason: 'No answer' });
    expect(world.pc().closed).toBe(true);
    expect(world.opened[0].tracks.every((t) => t.stopped)).toBe(true);
    expect(get(world.engine.stores.callLocalStream)).toBeNull();
  });

  it('shows an unanswered invite as "Missed call" after 45 s, telling the caller nothing', async () => {
    const world = engineOnFakes();
    world.gateway.deliver('call-invite', PEER, { from_username: '', with_video: false });
    expect(status(world)).toMatchObject({
      status: 'incoming',
      peerId: PEER,
      peerUsername: 'Someone',
      withVideo: false,
    });
    await vi.advanceTimersByTimeAsync(RING_TIMEOUT_MS);
    expect(status(world)).toMatchObject({ status: 'ended', endReason: 'Missed call' });
    expect(world.gateway.sent).toEqual([]);
  });

  it.each([
    ['early: the caller changed their mind', 10_000, 'Call cancelled'],
    ["at the end: the caller's time-out overtook ours", RING_TIMEOUT_MS - 1_000, 'Missed call'],
  ])("ends a ringing call on the caller's cancel %s", async (_case, after, reason) => {
    const world = engineOnFakes();
    world.gateway.deliver('call-invite', PEER, { from_username: 'peer', with_video: false });
    await vi.advanceTimersByTimeAsync(after);
    world.gateway.deliver('call-cancel', PEER);
    expect(status(world)).toMatchObject({ status: 'ended', endReason: reason });
  });

  it.each([
    [
      'ringing',
      async () => {
        const w = engineOnFakes();
        w.gateway.deliver('call-invite', PEER);
        return w;
      },
    ],
    [
      'calling',
      async () => {
        const w = engineOnFakes();
        await w.engine.startCall(PEER, 'peer', false);
        return w;
      },
    ],
    ['in a call', () => outgoingConnected(false)],
  ])('answers a second invite with "call-busy" while %s, changing nothing', async (_case, setUp) => {
    const world = await setUp();
    const before = status(world);
    world.gateway.sent.length = 0;
    world.gateway.deliver('call-invite', 'u-other', { from_username: 'other', with_video: true });
    expect(world.gateway.sent).toEqual([{ type: 'call-busy', payload: { to_user: 'u-other' } }]);
    expect(status(world)).toEqual(before);
  });
});

describe('how the peer ends a call', () => {
  it.each([
    ['a decline', 'call-reject', {}, 'Call declined'],
    ['a failed accept', 'call-reject', { reason: 'No camera/microphone found' }, 'No camera/microphone found'],
    ['a busy peer', 'call-busy', {}, 'User is busy'],
    ['a cancel', 'call-cancel', {}, 'Call cancelled'],
    ['a hang-up', 'call-hangup', {}, null],
  ])('%s while we ring them ends the call with its reason', async (_case, type, payload, reason) => {
    const world = engineOnFakes();
    await world.engine.startCall(PEER, 'peer', false);
    world.gateway.deliver(type, PEER, payload);
    expect(status(world)).toMatchObject({ status: 'ended', endReason: reason });
    expect(world.pc().closed).toBe(true);
  });

  it('ignores frames from anyone but the peer', async () => {
    const world = await outgoingConnected();
    for (const type of ['call-hangup', 'call-cancel', 'webrtc-offer', 'screen-share-start']) {
      world.gateway.deliver(type, 'u-stranger', { sdp: { type: 'offer', sdp: 'x' } });
    }
    await flush();
    expect(status(world).status).toBe('connected');
    expect(get(world.engine.stores.callPeerSharing)).toBe(false);
  });

  it("keeps a call that is up when another of the peer's windows declines or reports busy", async () => {
    const world = await outgoingConnected();
    world.gateway.deliver('call-reject', PEER);
    world.gateway.deliver('call-busy', PEER);
    expect(status(world).status).toBe('connected');
  });

  it('stops ringing here once another of our windows took or declined the call; a call up here stays', async () => {
    const ringing = engineOnFakes();
    ringing.gateway.deliver('call-invite', PEER, { from_username: 'peer', with_video: false });
    ringing.gateway.deliver('call-answered-elsewhere', 'u-stranger');
    expect(status(ringing).status).toBe('incoming');
    ringing.gateway.deliver('call-answered-elsewhere', PEER);
    expect(status(ringing)).toMatchObject({ status: 'ended', endReason: 'Answered elsewhere' });
    expect(ringing.gateway.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(RING_TIMEOUT_MS);
    expect(status(ringing).status).toBe('idle');

    const answered = await incomingConnected();
    answered.gateway.deliver('call-answered-elsewhere', PEER);
    expect(status(answered).status).toBe('connected');
  });

  it('ends with "Call disconnected" when the connection fails', async () => {
    const world = await incomingConnected();
    world.pc().reach('failed');
    expect(status(world)).toMatchObject({ status: 'ended', endReason: 'Call disconnected' });
  });
});

describe('accepting', () => {
  it('answers the offer that came while ringing: call-accept, then the answer, candidates after it', async () => {
    const world = engineOnFakes();
    world.gateway.deliver('call-invite', PEER, { from_username: 'peer', with_video: true });
    world.gateway.deliver('webrtc-offer', PEER, { sdp: { type: 'offer', sdp: 'their-offer' } });
    world.gateway.deliver('ice-candidate', PEER, { candidate: { candidate: 'c1', sdpMid: '0' } });
    world.gateway.deliver('ice-candidate', PEER, { candidate: { candidate: 'c2', sdpMid: '0' } });
    await world.engine.acceptCall();
    const pc = world.pc();
    expect(pc.steps).toEqual(['remote:offer:their-offer', 'local:answer']);
    expect(pc.candidates.map((c) => c.candidate)).toEqual(['c1', 'c2']);
    expect(world.gateway.sent).toEqual([
      { type: 'call-accept', payload: { to_user: PEER } },
      { type: 'webrtc-answer', payload: { to_user: PEER, sdp: { type: 'answer', sdp: 'answer' } } },
    ]);
    expect(status(world).status).toBe('connecting');
    await vi.advanceTimersByTimeAsync(CONNECT_TIMEOUT_MS - 1);
    expect(status(world).status).toBe('connecting');
    pc.reach('connected');
    expect(status(world).status).toBe('connected');
    // The ring limit no longer applies once accepted.
    await vi.advanceTimersByTimeAsync(RING_TIMEOUT_MS);
    expect(status(world).status).toBe('connected');
  });

  // A connection with no usable path (a relay refusing its credentials leaves none) reports no
  // failure; either side ends the answered call as a failed connection, telling the peer nothing.
  const answered: [string, () => Promise<ReturnType<typeof engineOnFakes>>][] = [
    [
      'caller',
      async () => {
        const world = engineOnFakes();
        await world.engine.startCall(PEER, 'peer', false);
        world.gateway.deliver('call-accept', PEER);
        world.gateway.deliver('webrtc-answer', PEER, { sdp: { type: 'answer', sdp: 'their-answer' } });
        return world;
      },
    ],
    [
      'callee',
      async () => {
        const world = engineOnFakes();
        world.gateway.deliver('call-invite', PEER, { from_username: 'peer', with_video: false });
        world.gateway.deliver('webrtc-offer', PEER, { sdp: { type: 'offer', sdp: 'their-offer' } });
        await world.engine.acceptCall();
        return world;
      },
    ],
  ];
  it.each(answered)('the %s ends an answered call that never connects with "Call disconnected"', async (_, setUp) => {
    const world = await setUp();
    await flush();
    const sent = world.gateway.sent.length;
    await vi.advanceTimersByTimeAsync(CONNECT_TIMEOUT_MS - 1);
    expect(status(world).status).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    expect(status(world)).toMatchObject({ status: 'ended', endReason: 'Call disconnected' });
    expect(world.gateway.sent.length).toBe(sent);
    expect(world.pc().closed).toBe(true);
  });

  it('accepted before the offer arrives: waits, then answers it without ever sending call-accept', async () => {
    const world = engineOnFakes();
    world.gateway.deliver('call-invite', PEER, { from_username: 'peer', with_video: false });
    await world.engine.acceptCall();
    expect(world.gateway.sent).toEqual([]);
    expect(status(world).status).toBe('connecting');
    world.gateway.deliver('webrtc-offer', PEER, { sdp: { type: 'offer', sdp: 'late-offer' } });
    await flush();
    expect(world.pc().steps).toEqual(['remote:offer:late-offer', 'local:answer']);
    expect(world.gateway.types()).toEqual(['webrtc-answer']);
  });

  it("never answers an earlier caller's offer in a later call", async () => {
    const world = engineOnFakes();
    world.gateway.deliver('call-invite', 'u-first');
    world.gateway.deliver('webrtc-offer', 'u-first', { sdp: { type: 'offer', sdp: 'first-offer' } });
    world.engine.endCall();
    world.gateway.deliver('call-invite', PEER);
    await world.engine.acceptCall();
    expect(world.pc().steps).toEqual([]);
    expect(world.gateway.types()).toEqual(['call-reject']);
  });

  it('declines with the media error when the devices cannot be opened', async () => {
    const world = engineOnFakes();
    world.media.getUserMedia.mockRejectedValueOnce(Object.assign(new Error('no'), { name: 'NotAllowedError' }));
    world.gateway.deliver('call-invite', PEER);
    await world.engine.acceptCall();
    expect(world.gateway.sent).toEqual([
      { type: 'call-reject', payload: { to_user: PEER, reason: 'Camera/microphone permission denied' } },
    ]);
    expect(status(world)).toMatchObject({ status: 'ended', endReason: 'Camera/microphone permission denied' });
    expect(console.error).toHaveBeenCalledWith('Failed to accept call:', expect.anything());
  });

  it.each([
    ['NotAllowedError', 'Camera/microphone permission denied'],
    ['PermissionDeniedError', 'Camera/microphone permission denied'],
    ['NotFoundError', 'No camera/microphone found'],
    ['NotReadableError', 'Camera/microphone already in use elsewhere'],
    ['OverconstrainedError', 'Call failed'],
  ])('names a failed device request %s as "%s"', (name, text) => {
    expect(mediaErrorText(Object.assign(new Error(), { name }))).toBe(text);
  });
});

describe('hanging up', () => {
  it.each([
    ['declining', 'incoming', 'call-reject'],
    ['cancelling', 'outgoing', 'call-cancel'],
    ['hanging up', 'connected', 'call-hangup'],
  ])('%s sends %s… and shows "Call ended" for 2.5 s', async (_case, from, frame) => {
    const world = from === 'connected' ? await outgoingConnected() : engineOnFakes();
    if (from === 'incoming') world.gateway.deliver('call-invite', PEER);
    if (from === 'outgoing') await world.engine.startCall(PEER, 'peer', false);
    world.gateway.sent.length = 0;
    world.engine.endCall();
    expect(world.gateway.sent).toEqual([{ type: frame, payload: { to_user: PEER } }]);
    expect(callHeading(status(world))).toBe('Call ended');
    await vi.advanceTimersByTimeAsync(ENDED_DISPLAY_MS - 1);
    expect(status(world).status).toBe('ended');
    await vi.advanceTimersByTimeAsync(1);
    expect(status(world)).toEqual({
      status: 'idle',
      peerId: null,
      peerUsername: null,
      withVideo: true,
      endReason: null,
    });
  });

  it('a call begun while the last one still shows its end is not cut short by that display', async () => {
    const world = await outgoingConnected();
    world.engine.endCall();
    await vi.advanceTimersByTimeAsync(1000);
    await world.engine.startCall('u-next', 'next', false);
    await vi.advanceTimersByTimeAsync(ENDED_DISPLAY_MS);
    expect(status(world)).toMatchObject({ status: 'outgoing', peerId: 'u-next' });
  });

  it('gives the devices back when the call ends while they are still opening', async () => {
    const world = engineOnFakes();
    let open!: (stream: MediaStream) => void;
    world.media.getUserMedia.mockImplementationOnce(() => new Promise((resolve) => (open = resolve)));
    const starting = world.engine.startCall(PEER, 'peer', true);
    world.engine.endCall();
    const stream = new FakeStream([new FakeTrack('audio')]);
    open(stream as unknown as MediaStream);
    await starting;
    expect(stream.tracks[0].stopped).toBe(true);
    expect(world.connections).toEqual([]);
    expect(world.gateway.types()).toEqual(['call-cancel']);
  });
});

describe('microphone and camera', () => {
  it('toggle their tracks without telling the peer, and do nothing without a track', async () => {
    const world = await outgoingConnected(false);
    const sent = world.gateway.sent.length;
    world.engine.toggleCallMic();
    expect(world.opened[0].getAudioTracks()[0].enabled).toBe(false);
    expect(get(world.engine.stores.callMicMuted)).toBe(true);
    world.engine.toggleCallCamera();
    expect(get(world.engine.stores.callCameraOff)).toBe(false);
    world.engine.toggleCallMic();
    expect(get(world.engine.stores.callMicMuted)).toBe(false);
    expect(world.gateway.sent.length).toBe(sent);
  });
});

describe('offer collisions', () => {
  it('the caller ignores the peer offer that crosses its own', async () => {
    const world = await outgoingConnected();
    const pc = world.pc();
    await pc.setLocalDescription({ type: 'offer', sdp: 'ours' });
    pc.steps.length = 0;
    world.gateway.deliver('webrtc-offer', PEER, { sdp: { type: 'offer', sdp: 'theirs' } });
    await flush();
    expect(pc.steps).toEqual([]);
  });

  it('the callee withdraws its own offer and answers the caller', async () => {
    const world = await incomingConnected();
    const pc = world.pc();
    await pc.setLocalDescription({ type: 'offer', sdp: 'ours' });
    pc.steps.length = 0;
    world.gateway.sent.length = 0;
    world.gateway.deliver('webrtc-offer', PEER, { sdp: { type: 'offer', sdp: 'theirs' } });
    await flush();
    expect(pc.steps).toEqual(['local:rollback', 'remote:offer:theirs', 'local:answer']);
    expect(world.gateway.types()).toEqual(['webrtc-answer']);
  });
});

describe('screen sharing', () => {
  it('announces the share before renegotiating, and announces and renegotiates its end', async () => {
    const world = await incomingConnected();
    const pc = world.pc();
    world.gateway.sent.length = 0;
    await world.engine.startScreenShare();
    expect(world.media.getDisplayMedia).toHaveBeenCalledWith({ video: true, audio: false });
    const screen = world.screens[0];
    expect(pc.senders.map((s) => s.track)).toContain(screen.tracks[0]);
    expect(world.gateway.types()).toEqual(['screen-share-start', 'webrtc-offer']);
    expect(get(world.engine.stores.callSharingScreen)).toBe(true);

    world.gateway.deliver('webrtc-answer', PEER, { sdp: { type: 'answer', sdp: 'a' } });
    await flush();
    world.engine.stopScreenShare();
    await flush();
    expect(pc.removed.map((s) => s.track)).toEqual([screen.tracks[0]]);
    expect(screen.tracks[0].stopped).toBe(true);
    expect(world.gateway.types().slice(2)).toEqual(['screen-share-stop', 'webrtc-offer']);
    expect(get(world.engine.stores.callLocalScreen)).toBeNull();
  });

  it("stops the same way when the platform's own control ends the capture", async () => {
    const world = await outgoingConnected();
    await world.engine.startScreenShare();
    world.gateway.sent.length = 0;
    world.screens[0].tracks[0].end();
    await flush();
    expect(world.gateway.types()).toEqual(['screen-share-stop', 'webrtc-offer']);
    expect(get(world.engine.stores.callSharingScreen)).toBe(false);
  });

  it('clears the share state when the picker is cancelled', async () => {
    const world = await outgoingConnected();
    world.media.getDisplayMedia.mockRejectedValueOnce(
      Object.assign(new Error('cancelled'), { name: 'NotAllowedError' }),
    );
    world.gateway.sent.length = 0;
    await world.engine.startScreenShare();
    expect(world.gateway.sent).toEqual([]);
    expect(get(world.engine.stores.callSharingScreen)).toBe(false);
    expect(status(world).status).toBe('connected');
    expect(console.error).toHaveBeenCalledWith('Failed to start screen sharing:', expect.anything());
  });

  it("takes the video track after the peer's announcement as their screen, beside their camera", async () => {
    const world = await outgoingConnected(false);
    const camera = new FakeStream([new FakeTrack('audio')]);
    world.pc().receive(camera.tracks[0], camera);
    world.gateway.deliver('screen-share-start', PEER);
    const screen = new FakeStream([new FakeTrack('video')]);
    world.pc().receive(screen.tracks[0], screen);
    const stores = world.engine.stores;
    expect(get(stores.callRemoteStream)).toBe(camera);
    expect(get(stores.callRemoteScreen)).toBe(screen);
    expect(get(stores.callPeerSharing)).toBe(true);
    const pictures = choosePictures({
      remoteScreen: get(stores.callRemoteScreen),
      localScreen: get(stores.callLocalScreen),
      remote: get(stores.callRemoteStream),
    });
    expect(pictures).toEqual({ main: { stream: screen, muted: false }, fit: 'contain', peerThumbnail: camera });

    world.gateway.deliver('screen-share-stop', PEER);
    expect(get(stores.callRemoteScreen)).toBeNull();
    expect(get(stores.callPeerSharing)).toBe(false);
  });
});
