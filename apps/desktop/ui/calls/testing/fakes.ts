// Plain stand-ins for what the call engine talks to: the gateway, media devices and peer
// connections. They record what was asked of them and let a test play the other side.
import { vi } from 'vitest';
import { CallEngine, type CallDeps } from '../callEngine';

export class FakeTrack extends EventTarget {
  enabled = true;
  stopped = false;
  constructor(readonly kind: 'audio' | 'video') {
    super();
  }
  stop(): void {
    this.stopped = true;
  }
  /** The platform ends the track (the user pressed its own "stop sharing"). */
  end(): void {
    this.dispatchEvent(new Event('ended'));
  }
}

let streamIds = 0;

export class FakeStream {
  readonly id = `stream-${++streamIds}`;
  constructor(readonly tracks: FakeTrack[]) {}
  getTracks = () => [...this.tracks];
  getAudioTracks = () => this.tracks.filter((t) => t.kind === 'audio');
  getVideoTracks = () => this.tracks.filter((t) => t.kind === 'video');
}

export class FakePeerConnection {
  signalingState: RTCSignalingState = 'stable';
  connectionState: RTCPeerConnectionState = 'new';
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  onicecandidate: ((event: { candidate: { toJSON(): RTCIceCandidateInit } | null }) => void) | null = null;
  ontrack: ((event: { track: FakeTrack; streams: FakeStream[] }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  senders: { track: FakeTrack }[] = [];
  removed: { track: FakeTrack }[] = [];
  candidates: RTCIceCandidateInit[] = [];
  /** Every description call in order, e.g. "local:offer", "remote:answer", "local:rollback". */
  steps: string[] = [];
  closed = false;
  private offers = 0;

  constructor(readonly configuration: RTCConfiguration) {}

  addTrack(track: FakeTrack): { track: FakeTrack } {
    const sender = { track };
    this.senders.push(sender);
    return sender;
  }
  removeTrack(sender: { track: FakeTrack }): void {
    this.removed.push(sender);
  }
  async createOffer(): Promise<RTCSessionDescriptionInit> {
    return { type: 'offer', sdp: `offer-${++this.offers}` };
  }
  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    return { type: 'answer', sdp: 'answer' };
  }
  async setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.steps.push(`local:${description.type}`);
    if (description.type === 'rollback') {
      this.localDescription = null;
      this.signalingState = 'stable';
      return;
    }
    this.localDescription = description;
    this.signalingState = description.type === 'offer' ? 'have-local-offer' : 'stable';
  }
  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.steps.push(`remote:${description.type}:${description.sdp}`);
    this.remoteDescription = description;
    this.signalingState = description.type === 'offer' ? 'have-remote-offer' : 'stable';
  }
  async addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    this.candidates.push(candidate);
  }
  close(): void {
    this.closed = true;
    this.signalingState = 'closed';
  }

  reach(state: RTCPeerConnectionState): void {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
  receive(track: FakeTrack, stream: FakeStream): void {
    this.ontrack?.({ track, streams: [stream] });
  }
}

export interface Frame {
  type: string;
  payload: Record<string, unknown>;
}

export class FakeGateway {
  handlers = new Map<string, (payload: never) => void>();
  sent: Frame[] = [];
  on(event: string, handler: (payload: never) => void): void {
    this.handlers.set(event, handler);
  }
  send(type: string, payload: unknown): void {
    this.sent.push({ type, payload: payload as Record<string, unknown> });
  }
  /** A frame relayed by the server from `from`. */
  deliver(type: string, from: string, payload: Record<string, unknown> = {}): void {
    this.handlers.get(type)?.({ ...payload, from_user: from } as never);
  }
  types(): string[] {
    return this.sent.map((frame) => frame.type);
  }
}

/** An engine over fakes; `media` opens a microphone (and camera) unless a test says otherwise. */
export function engineOnFakes() {
  const gateway = new FakeGateway();
  const connections: FakePeerConnection[] = [];
  const opened: FakeStream[] = [];
  const screens: FakeStream[] = [];
  const media = {
    getUserMedia: vi.fn(async (constraints: MediaStreamConstraints) => {
      const stream = new FakeStream([new FakeTrack('audio'), ...(constraints.video ? [new FakeTrack('video')] : [])]);
      opened.push(stream);
      return stream as unknown as MediaStream;
    }),
    getDisplayMedia: vi.fn(async () => {
      const stream = new FakeStream([new FakeTrack('video')]);
      screens.push(stream);
      return stream as unknown as MediaStream;
    }),
  };
  const deps: CallDeps = {
    gateway,
    media,
    fetchIceServers: vi.fn(async () => [{ urls: 'stun:stun.example.org' }]),
    createPeerConnection: (configuration) => {
      const pc = new FakePeerConnection(configuration);
      connections.push(pc);
      return pc as unknown as RTCPeerConnection;
    },
    streamOf: (track) => new FakeStream([track as unknown as FakeTrack]) as unknown as MediaStream,
    ownUsername: () => 'me',
    clock: {
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (handle) => clearTimeout(handle as number),
      now: () => Date.now(),
    },
  };
  const engine = new CallEngine(deps);
  engine.registerCallHandlers();
  return { engine, gateway, connections, opened, screens, media, deps, pc: () => connections.at(-1)! };
}
