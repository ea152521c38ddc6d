// The page-side media layer against a stand-in host: call order, state and event mapping, error
// names, analyser frames and media elements (attachment, layout reports, picture sizes).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../testing/fakeHost';
import { NativeMediaStreamSourceNode, installAudioContext } from './audio';
import { getUserMedia } from './devices';
import { patchMediaElements } from './elements';
import { MEDIA_EVENT, nativeError } from './native';
import { NativeRTCPeerConnection } from './peer-connection';

const P = 'plugin:media|';
let host: FakeHost;

function media(commands: Record<string, (args: Record<string, unknown>) => unknown>): FakeHost {
  const all: Record<string, (args: Record<string, unknown>) => unknown> = {
    'plugin:event|listen': () => null,
    [P + 'release_all']: () => null,
  };
  for (const [name, fn] of Object.entries(commands)) all[P + name] = fn;
  return installFakeHost(all);
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const names = () =>
  host.calls.map((c) => c.command.replace(P, '')).filter((c) => !c.startsWith('plugin:') && c !== 'release_all');

// One stand-in host for the file: the event channel is set up once per page, as in the window.
let refuseCapture: string | null = null;

beforeAll(() => {
  host = media({
    get_user_media: () =>
      refuseCapture
        ? Promise.reject(new Error(refuseCapture))
        : { stream: 's1', tracks: [{ id: 't1', kind: 'audio', label: 'Mic' }] },
    pc_create: () => ({ pc: 'pc1' }),
    pc_add_track: () => ({ sender: 'pc1-s1' }),
    pc_remove_track: () => null,
    pc_create_offer: () => ({ type: 'offer', sdp: 'v=0\r\n' }),
    pc_set_local_description: (args) => ({
      signalingState: 'have-local-offer',
      localDescription: { type: args.type, sdp: args.sdp },
      remoteDescription: null,
    }),
    pc_add_ice_candidate: () => null,
    pc_close: () => null,
    track_set_enabled: () => null,
    track_stop: () => null,
    analyser_start: () => ({ analyser: 'a1' }),
    analyser_stop: () => null,
    element_attach: () => null,
    element_set_muted: () => null,
    element_detach: () => null,
  });
});

beforeEach(() => {
  host.calls.length = 0;
  refuseCapture = null;
});

afterAll(() => host.uninstall());

describe('peer connection', () => {
  it('keeps the order of calls and follows the signaling state of the replies', async () => {
    const stream = await getUserMedia({ audio: true });
    const pc = new NativeRTCPeerConnection({
      iceServers: [{ urls: 'stun:stun.example.org' }],
    });
    const states: string[] = [];
    pc.onsignalingstatechange = () => states.push(pc.signalingState);
    const sender = pc.addTrack(stream.getTracks()[0], stream);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    pc.removeTrack(sender);
    await pc.addIceCandidate({
      candidate: 'candidate:1 1 UDP 1 127.0.0.1 9 typ host',
      sdpMid: '0',
    });
    await pc.addIceCandidate(null); // end of candidates: nothing to send
    expect(names()).toEqual([
      'get_user_media',
      'pc_create',
      'pc_add_track',
      'pc_create_offer',
      'pc_set_local_description',
      'pc_remove_track',
      'pc_add_ice_candidate',
    ]);
    expect(host.calls.find((c) => c.command === P + 'pc_add_track')?.args).toMatchObject({ streams: ['s1'] });
    expect(host.calls.find((c) => c.command === P + 'pc_remove_track')?.args).toEqual({ pc: 'pc1', sender: 'pc1-s1' });
    expect(states).toEqual(['have-local-offer']);
    expect(JSON.parse(JSON.stringify(pc.localDescription))).toEqual({
      type: 'offer',
      sdp: 'v=0\r\n',
    });
    expect(() => pc.addTrack(stream.getTracks()[0])).not.toThrow(); // removed, so it may be added again
  });

  it('turns native events into the platform events', async () => {
    const pc = new NativeRTCPeerConnection();
    await flush();
    const seen: unknown[] = [];
    pc.onicecandidate = (e) => seen.push((e as RTCPeerConnectionIceEvent).candidate?.toJSON() ?? null);
    pc.ontrack = (e) => {
      const t = e as RTCTrackEvent;
      seen.push([t.track.kind, t.streams.map((s) => s.id)]);
    };
    pc.addEventListener('connectionstatechange', () => seen.push(pc.connectionState));
    const event = (payload: Record<string, unknown>) =>
      host.deliver(MEDIA_EVENT, { kind: 'pc', pc: 'pc1', ...payload });
    event({
      type: 'icecandidate',
      candidate: { candidate: 'c', sdpMid: 'audio0', sdpMLineIndex: 0 },
    });
    event({ type: 'icecandidate', candidate: null });
    event({
      type: 'track',
      track: { id: 'r1', kind: 'audio', label: 'remote audio' },
      streams: ['x'],
      mid: '0',
    });
    event({ type: 'connectionstatechange', state: 'connected' });
    expect(seen).toEqual([
      {
        candidate: 'c',
        sdpMid: 'audio0',
        sdpMLineIndex: 0,
        usernameFragment: null,
      },
      null,
      ['audio', ['x']],
      'connected',
    ]);
    const stream = (pc.getReceivers()[0].track, pc.getReceivers()[0]);
    expect(stream.track.id).toBe('r1');
    const ended = vi.fn();
    stream.track.onended = ended;
    host.deliver(MEDIA_EVENT, { kind: 'track', type: 'ended', track: 'r1' });
    expect(ended).toHaveBeenCalledOnce();
    pc.close();
    event({ type: 'connectionstatechange', state: 'failed' }); // closed: no more events
    expect(pc.connectionState).toBe('closed');
    expect(pc.signalingState).toBe('closed');
  });

  it('follows the reported connection, ICE and gathering states; a name that is none of them is dropped', async () => {
    const pc = new NativeRTCPeerConnection();
    await flush();
    const seen: string[] = [];
    pc.addEventListener('connectionstatechange', () => seen.push(`connection ${pc.connectionState}`));
    pc.addEventListener('iceconnectionstatechange', () => seen.push(`ice ${pc.iceConnectionState}`));
    pc.addEventListener('icegatheringstatechange', () => seen.push(`gathering ${pc.iceGatheringState}`));
    const event = (type: string, state: unknown) => host.deliver(MEDIA_EVENT, { kind: 'pc', pc: 'pc1', type, state });
    event('icegatheringstatechange', 'gathering');
    event('iceconnectionstatechange', 'checking');
    event('connectionstatechange', 'connecting');
    event('connectionstatechange', 'half-open');
    event('iceconnectionstatechange', 42);
    event('icegatheringstatechange', 'complete');
    event('iceconnectionstatechange', 'completed');
    event('connectionstatechange', 'connected');
    expect(seen).toEqual([
      'gathering gathering',
      'ice checking',
      'connection connecting',
      'gathering complete',
      'ice completed',
      'connection connected',
    ]);
  });
});

describe('errors', () => {
  it('keep the names browsers give them', async () => {
    refuseCapture = 'NotAllowedError: Permission denied';
    await expect(getUserMedia({ audio: true })).rejects.toMatchObject({
      name: 'NotAllowedError',
      message: 'Permission denied',
    });
    expect(nativeError(new Error('no name here'))).toMatchObject({
      name: 'OperationError',
    });
    await expect(getUserMedia({})).rejects.toBeInstanceOf(TypeError);
  });
});

describe('analysers and media elements', () => {
  it('reads the newest native frame and stops with the context', async () => {
    installAudioContext();
    const context = new AudioContext();
    expect(context.createAnalyser().frequencyBinCount).toBe(1024);
    const stream = await getUserMedia({ audio: true });
    const node = {
      fftSize: 512,
      smoothingTimeConstant: 0.8,
      minDecibels: -100,
      maxDecibels: -30,
      getByteFrequencyData: (_: Uint8Array) => undefined,
      getFloatFrequencyData: (_: Float32Array) => undefined,
    };
    new NativeMediaStreamSourceNode(context, stream).connect(node);
    await flush();
    expect(host.calls.find((c) => c.command === P + 'analyser_start')?.args).toEqual({
      track: 't1',
      fftSize: 512,
      smoothingTimeConstant: 0.8,
      minDecibels: -100,
      maxDecibels: -30,
    });
    const bytes = new Uint8Array(4);
    node.getByteFrequencyData(bytes);
    expect([...bytes]).toEqual([0, 0, 0, 0]);
    host.deliver(MEDIA_EVENT, {
      kind: 'analyser',
      analyser: 'a1',
      data: btoa('\x10\xff'),
    });
    node.getByteFrequencyData(bytes);
    expect([...bytes]).toEqual([16, 255, 0, 0]);
    const floats = new Float32Array(2);
    node.getFloatFrequencyData(floats);
    expect(floats[1]).toBeCloseTo(-30);
    await context.close();
    await flush();
    expect(names()).toContain('analyser_stop');
  });

  it('attaches elements and follows muted', async () => {
    patchMediaElements();
    const stream = await getUserMedia({ audio: true });
    const audio = document.createElement('audio');
    document.body.append(audio);
    audio.muted = true;
    audio.srcObject = stream as unknown as MediaStream;
    await flush();
    expect(audio.srcObject).toBe(stream);
    await expect(audio.play()).resolves.toBeUndefined();
    const attach = host.calls.find((c) => c.command === P + 'element_attach')!.args;
    expect(attach).toMatchObject({ tracks: ['t1'], muted: true });
    audio.muted = false;
    await flush();
    expect(host.calls.find((c) => c.command === P + 'element_set_muted')?.args).toEqual({
      element: attach.element,
      muted: false,
    });
    expect(names()).not.toContain('element_layout'); // nothing to lay out for sound
    audio.srcObject = null;
    await flush();
    expect(names()).toContain('element_detach');
  });

  it('reports where a video element is drawn, only when it changes, and its picture size', async () => {
    patchMediaElements();
    const stream = await getUserMedia({ audio: true });
    const video = document.createElement('video');
    document.body.append(video);
    let rect = { left: 10, top: 20, width: 320, height: 240 };
    video.getBoundingClientRect = () =>
      DOMRect.fromRect({ x: rect.left, y: rect.top, width: rect.width, height: rect.height });
    video.style.objectFit = 'cover';
    video.srcObject = stream as unknown as MediaStream;
    await flush();
    const element = host.calls.find((c) => c.command === P + 'element_attach')!.args.element;
    const layouts = () => host.calls.filter((c) => c.command === P + 'element_layout').map((c) => c.args);
    const shown = { clip: null, fit: 'cover', stack: 0, holes: [] };
    expect(layouts()).toEqual([{ element, box: { x: 10, y: 20, width: 320, height: 240 }, ...shown }]);
    await frame();
    await frame();
    await flush();
    expect(layouts()).toHaveLength(1); // unchanged: nothing sent
    rect = { ...rect, top: 60 };
    await frame();
    await flush();
    video.style.display = 'none';
    await frame();
    await flush();
    expect(layouts().slice(1)).toEqual([
      { element, box: { x: 10, y: 60, width: 320, height: 240 }, ...shown },
      { element, box: null, clip: null, fit: 'contain', stack: 0, holes: [] },
    ]);

    // The first size is the metadata, a change is a resize; repeats are no change.
    const seen: string[] = [];
    for (const type of ['loadedmetadata', 'resize']) {
      video.addEventListener(type, () => seen.push(`${type} ${video.videoWidth}x${video.videoHeight}`));
    }
    expect(video.videoWidth).toBe(0);
    for (const [width, height] of [
      [640, 480],
      [640, 480],
      [1280, 720],
    ]) {
      host.deliver(MEDIA_EVENT, { kind: 'size', element, width, height });
    }
    expect(seen).toEqual(['loadedmetadata 640x480', 'resize 1280x720']);

    // A new stream starts over; a detached element no longer reports the native size.
    video.srcObject = (await getUserMedia({ audio: true })) as unknown as MediaStream;
    await flush();
    expect(video.videoWidth).toBe(0);
    video.srcObject = null;
    await flush();
    expect(video.videoHeight).toBe(0);
    const sent = layouts().length;
    rect = { ...rect, top: 100 };
    video.style.display = '';
    await frame();
    await flush();
    expect(layouts()).toHaveLength(sent); // no longer watched
    video.remove();
  });
  it('reports content painted over a video as holes when the page changes', async () => {
    patchMediaElements();
    const video = document.createElement('video');
    video.getBoundingClientRect = () => DOMRect.fromRect({ x: 0, y: 0, width: 320, height: 240 });
    document.body.append(video);
    video.srcObject = (await getUserMedia({ audio: true })) as unknown as MediaStream;
    await frame();
    await flush();
    const holes = () => host.calls.filter((c) => c.command === P + 'element_layout').at(-1)?.args.holes;
    expect(holes()).toEqual([]);
    const label = document.createElement('span');
    label.textContent = 'Ada is sharing their screen';
    label.getBoundingClientRect = () => DOMRect.fromRect({ x: 8, y: 8, width: 200, height: 20 });
    document.body.append(label);
    await frame();
    await flush();
    expect(holes()).toEqual([{ x: 8, y: 8, width: 200, height: 20 }]);
    label.remove();
    await frame();
    await flush();
    expect(holes()).toEqual([]);
    video.srcObject = null;
    video.remove();
  });

  it('stacks pictures as the page paints them: by z-index, then in document order', async () => {
    patchMediaElements();
    const videos = [document.createElement('video'), document.createElement('video')];
    for (const video of videos) {
      video.getBoundingClientRect = () => DOMRect.fromRect({ x: 0, y: 0, width: 100, height: 100 });
      document.body.append(video);
      video.srcObject = (await getUserMedia({ audio: true })) as unknown as MediaStream;
    }
    await flush();
    const ids = host.calls.filter((c) => c.command === P + 'element_attach').map((c) => c.args.element);
    const stacks = () =>
      ids.map(
        (id) =>
          host.calls.filter((c) => c.command === P + 'element_layout' && c.args.element === id).at(-1)?.args.stack,
      );
    await frame();
    await flush();
    expect(stacks()).toEqual([0, 1]);
    videos[0].style.position = 'relative';
    videos[0].style.zIndex = '2';
    await frame();
    await flush();
    expect(stacks()).toEqual([1, 0]);
    for (const video of videos) {
      video.srcObject = null;
      video.remove();
    }
  });
});
