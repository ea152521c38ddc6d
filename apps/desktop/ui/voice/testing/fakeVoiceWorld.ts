// Several voice engines on one fake server: seats and roster events as the server keeps them,
// signalling relayed in order between seated participants, peer connections that hold the
// signalling states of the standard API (and, like the native engine, cannot roll an offer back),
// and analysers whose level a test sets per sending user.
import { createVoiceEngine, type VoiceEngine } from '../voiceEngine';
import type { WireParticipant } from '../voiceRules';

type Handler = (payload: never) => void;

let counter = 0;

export class FakeTrack {
  enabled = true;
  stopped = false;
  readonly kind = 'audio';
  constructor(readonly owner: string) {}
  stop(): void {
    this.stopped = true;
  }
}

export class FakeStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getTracks(): FakeTrack[] {
    return this.tracks;
  }
  getAudioTracks(): FakeTrack[] {
    return this.tracks;
  }
}

export class FakePeerConnection {
  readonly ufrag = `f${(counter += 1)}`;
  signalingState: RTCSignalingState = 'stable';
  connectionState: RTCPeerConnectionState = 'new';
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  readonly added: RTCIceCandidateInit[] = [];
  readonly senders: FakeTrack[] = [];
  onicecandidate: ((event: { candidate: { toJSON(): RTCIceCandidateInit } | null }) => void) | null = null;
  ontrack: ((event: { streams: FakeStream[] }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;

  constructor(
    readonly owner: string,
    readonly configuration: RTCConfiguration,
  ) {}

  addTrack(track: FakeTrack): void {
    this.senders.push(track);
  }

  private description(type: RTCSdpType): RTCSessionDescriptionInit {
    return { type, sdp: `v=0\r\na=ice-ufrag:${this.ufrag}\r\na=owner:${this.owner}\r\n` };
  }

  async createOffer(): Promise<RTCSessionDescriptionInit> {
    this.open();
    return this.description('offer');
  }

  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    this.open();
    if (this.signalingState !== 'have-remote-offer') throw new Error('InvalidStateError: no remote offer');
    return this.description('answer');
  }

  async setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.open();
    const next = this.next(description.type, 'local');
    this.localDescription = description;
    this.signalingState = next;
    this.onicecandidate?.({
      candidate: { toJSON: () => ({ candidate: `host ${this.ufrag}`, usernameFragment: this.ufrag }) },
    });
  }

  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.open();
    const next = this.next(description.type, 'remote');
    this.remoteDescription = description;
    this.signalingState = next;
    const sender = /a=owner:(\S+)/.exec(description.sdp ?? '')?.[1] ?? '?';
    this.ontrack?.({ streams: [new FakeStream([new FakeTrack(sender)])] });
  }

  async addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    this.open();
    if (!this.remoteDescription) throw new Error('InvalidStateError: no remote description');
    this.added.push(candidate);
  }

  close(): void {
    this.signalingState = 'closed';
    this.connectionState = 'closed';
  }

  /** What the engine's ICE and DTLS would report: the connection came up, wavered or failed. */
  changeState(state: RTCPeerConnectionState): void {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }

  /** Moves as the standard state machine does, without rollback. */
  private next(type: RTCSdpType | undefined, side: 'local' | 'remote'): RTCSignalingState {
    const state = this.signalingState;
    if (type === 'offer' && state === 'stable') return side === 'local' ? 'have-local-offer' : 'have-remote-offer';
    if (type === 'answer' && state === (side === 'local' ? 'have-remote-offer' : 'have-local-offer')) return 'stable';
    throw new Error(`InvalidStateError: ${side} ${type} in ${state}`);
  }

  private open(): void {
    if (this.signalingState === 'closed') throw new Error('InvalidStateError: closed');
  }
}

export class FakeAudioElement {
  autoplay = false;
  muted = false;
  srcObject: FakeStream | null = null;
  removed = false;
  play(): Promise<void> {
    return Promise.resolve();
  }
  pause(): void {}
  remove(): void {
    this.removed = true;
  }
}

/** The level every analyser reads for audio sent by a user (the mean of its bins). */
export const levels = new Map<string, number>();

class FakeAnalyser {
  fftSize = 2048;
  source: FakeStream | null = null;
  get frequencyBinCount(): number {
    return this.fftSize / 2;
  }
  getByteFrequencyData(array: Uint8Array): void {
    array.fill(levels.get(this.source?.tracks[0]?.owner ?? '') ?? 0);
  }
}

export class FakeAudioContext {
  closed = false;
  createMediaStreamSource(stream: FakeStream) {
    return { connect: (analyser: FakeAnalyser) => (analyser.source = stream) };
  }
  createAnalyser(): FakeAnalyser {
    return new FakeAnalyser();
  }
  async close(): Promise<void> {
    this.closed = true;
  }
}

/** Animation frames that run only when the test says so. */
export class FakeFrames {
  private callbacks = new Map<number, () => void>();
  private next = 0;
  requestFrame = (callback: () => void): number => {
    this.next += 1;
    this.callbacks.set(this.next, callback);
    return this.next;
  };
  cancelFrame = (handle: number): void => {
    this.callbacks.delete(handle);
  };
  get pending(): number {
    return this.callbacks.size;
  }
  run(): void {
    const due = [...this.callbacks.values()];
    this.callbacks.clear();
    for (const callback of due) callback();
  }
}

export interface Member {
  id: string;
  engine: VoiceEngine;
  pcs: FakePeerConnection[];
  audio: FakeAudioElement[];
  contexts: FakeAudioContext[];
  microphones: FakeStream[];
  sent: { type: string; payload: Record<string, unknown> }[];
  frames: FakeFrames;
  /** Set to make the next microphone request fail with this error. */
  refuseMicrophone: Error | null;
  /** Set to make the server refuse this member's joins. */
  refuseJoin: boolean;
  reconnect(): void;
  /** Gateway down: nothing reaches this member and what it sends is lost. */
  online: boolean;
}

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await tick();
}

export class FakeVoiceWorld {
  readonly members = new Map<string, Member>();
  /** user id → channel id, in joining order. */
  readonly seats = new Map<string, { channelId: string; muted: boolean }>();
  readonly names = new Map<string, string>();
  readonly calls: string[] = [];
  /** Answers of joins wait this many ticks after the seat is taken (so joins can overlap). */
  joinDelay = 1;
  /** How the rosters request goes. */
  rostersAnswer: 'ok' | 'refused' | 'unreadable' = 'ok';

  /** Hands an event to one member as its gateway would. */
  deliverTo(id: string, event: string, payload: unknown): void {
    this.deliver(this.members.get(id)!, event, payload);
  }

  private emit(event: string, payload: unknown): void {
    for (const member of this.members.values()) this.deliver(member, event, payload);
  }

  private readonly handlers = new Map<string, Map<string, Set<Handler>>>();
  private readonly reconnectHandlers = new Map<string, Set<() => void>>();

  private deliver(member: Member, event: string, payload: unknown): void {
    if (!member.online) return;
    setTimeout(() => {
      for (const handler of this.handlers.get(member.id)?.get(event) ?? []) handler(payload as never);
    }, 0);
  }

  private others(channelId: string, userId: string): WireParticipant[] {
    return [...this.seats]
      .filter(([id, seat]) => seat.channelId === channelId && id !== userId)
      .map(([id, seat]) => ({ user_id: id, username: this.names.get(id) ?? id, muted: seat.muted }));
  }

  private vacate(userId: string): void {
    const seat = this.seats.get(userId);
    if (!seat) return;
    this.seats.delete(userId);
    this.emit('voice_participant_left', { channel_id: seat.channelId, user_id: userId });
  }

  add(id: string, username = id): Member {
    this.names.set(id, username);
    const handlers = new Map<string, Set<Handler>>();
    this.handlers.set(id, handlers);
    const reconnect = new Set<() => void>();
    this.reconnectHandlers.set(id, reconnect);
    const member: Member = {
      id,
      pcs: [],
      audio: [],
      contexts: [],
      microphones: [],
      sent: [],
      frames: new FakeFrames(),
      refuseMicrophone: null,
      refuseJoin: false,
      online: true,
      reconnect: () => {
        member.online = true;
        for (const handler of reconnect) handler();
      },
      engine: null as unknown as VoiceEngine,
    };
    member.engine = createVoiceEngine({
      selfId: () => id,
      iceServers: async () => [{ urls: `stun:${id}.example.org` }],
      clock: member.frames,
      gateway: {
        on: (event, handler) => {
          if (!handlers.has(event)) handlers.set(event, new Set());
          handlers.get(event)!.add(handler);
        },
        send: (type, payload) => {
          const fields = payload as Record<string, unknown>;
          member.sent.push({ type, payload: fields });
          if (!member.online) return;
          const to = String(fields.to_user);
          const mine = this.seats.get(id);
          const theirs = this.seats.get(to);
          // The server relays only between two participants of the named channel.
          if (!mine || !theirs || mine.channelId !== fields.channel_id || theirs.channelId !== mine.channelId) return;
          const { to_user: _to, ...rest } = fields;
          const target = this.members.get(to);
          if (target) this.deliver(target, type, { ...rest, from_user: id });
        },
        onReconnect: (handler) => {
          reconnect.add(handler);
          return () => reconnect.delete(handler);
        },
      },
      media: {
        getUserMedia: async () => {
          const refusal = member.refuseMicrophone;
          member.refuseMicrophone = null;
          if (refusal) throw refusal;
          const stream = new FakeStream([new FakeTrack(id)]);
          member.microphones.push(stream);
          return stream as unknown as MediaStream;
        },
        createPeerConnection: (configuration) => {
          const pc = new FakePeerConnection(id, configuration);
          member.pcs.push(pc);
          return pc as unknown as RTCPeerConnection;
        },
        createAudioElement: () => {
          const element = new FakeAudioElement();
          member.audio.push(element);
          return element as unknown as HTMLAudioElement;
        },
        createAudioContext: () => {
          const context = new FakeAudioContext();
          member.contexts.push(context);
          return context as unknown as AudioContext;
        },
      },
      api: {
        join: async (channelId) => {
          this.calls.push(`${id} join ${channelId}`);
          if (member.refuseJoin) throw new Error('Request failed (409)');
          const delay = this.joinDelay;
          if (this.seats.get(id)?.channelId !== channelId) {
            this.vacate(id);
            this.seats.set(id, { channelId, muted: false });
            this.emit('voice_participant_joined', { channel_id: channelId, user_id: id, username, muted: false });
          }
          for (let i = 0; i < delay; i += 1) await tick();
          return this.others(channelId, id);
        },
        leave: async (channelId) => {
          this.calls.push(`${id} leave ${channelId}`);
          if (this.seats.get(id)?.channelId === channelId) this.vacate(id);
        },
        setMuted: async (channelId, muted) => {
          this.calls.push(`${id} mute ${channelId} ${muted}`);
          const seat = this.seats.get(id);
          if (!seat || seat.channelId !== channelId) throw new Error('You are not in this voice channel');
          seat.muted = muted;
          this.emit('voice_state_updated', { channel_id: channelId, user_id: id, muted });
        },
        rosters: async () => {
          if (this.rostersAnswer === 'refused') return null;
          if (this.rostersAnswer === 'unreadable') throw new SyntaxError('Unexpected token <');
          const rosters: Record<string, WireParticipant[]> = {};
          for (const [userId, seat] of this.seats) {
            (rosters[seat.channelId] ??= []).push({
              user_id: userId,
              username: this.names.get(userId),
              muted: seat.muted,
            });
          }
          return rosters;
        },
      },
    });
    member.engine.registerVoiceHandlers();
    this.members.set(id, member);
    return member;
  }

  /** The gateway of a member drops: the server gives up its seat, as it does for a closed socket. */
  drop(id: string): void {
    this.members.get(id)!.online = false;
    this.vacate(id);
  }

  /** Open connections of a member. */
  open(id: string): FakePeerConnection[] {
    return this.members.get(id)!.pcs.filter((pc) => pc.signalingState !== 'closed');
  }

  /**
   * The far ends every member is connected to: a connection counts when it is settled and the
   * far side holds its exact mirror (our offer is their remote description and the reverse).
   */
  links(id: string): string[] {
    const far: string[] = [];
    for (const pc of this.open(id)) {
      if (pc.signalingState !== 'stable') continue;
      for (const [otherId] of this.members) {
        if (otherId === id) continue;
        const mirror = this.open(otherId).find(
          (other) =>
            other.signalingState === 'stable' &&
            other.remoteDescription?.sdp === pc.localDescription?.sdp &&
            other.localDescription?.sdp === pc.remoteDescription?.sdp,
        );
        if (mirror) far.push(otherId);
      }
    }
    return far.sort();
  }
}
