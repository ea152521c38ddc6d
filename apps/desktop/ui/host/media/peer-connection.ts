// RTCPeerConnection over the native service. Calls keep their order through one chain per
// connection (addTrack is synchronous for the caller but reaches the service before a later
// createOffer); the signaling state and descriptions follow the service's replies, the other
// states and the events follow its event stream.
import { defineEventHandlers, eventWith } from './event-handlers';
import { domError, mediaCall, onMediaEvent } from './native';
import { NativeMediaStream, NativeMediaStreamTrack, rememberStream, trackById, type NativeTrackInfo } from './tracks';

export class NativeRTCSessionDescription {
  readonly type: RTCSdpType;
  readonly sdp: string;

  constructor(init: RTCSessionDescriptionInit) {
    this.type = init.type;
    this.sdp = init.sdp ?? '';
  }

  toJSON(): RTCSessionDescriptionInit {
    return { type: this.type, sdp: this.sdp };
  }
}

export class NativeRTCIceCandidate {
  readonly candidate: string;
  readonly sdpMid: string | null;
  readonly sdpMLineIndex: number | null;
  readonly usernameFragment: string | null;

  constructor(init: RTCIceCandidateInit = {}) {
    if (init.sdpMid == null && init.sdpMLineIndex == null) {
      throw new TypeError('A candidate needs sdpMid or sdpMLineIndex');
    }
    this.candidate = init.candidate ?? '';
    this.sdpMid = init.sdpMid ?? null;
    this.sdpMLineIndex = init.sdpMLineIndex ?? null;
    this.usernameFragment = init.usernameFragment ?? null;
  }

  toJSON(): RTCIceCandidateInit {
    return {
      candidate: this.candidate,
      sdpMid: this.sdpMid,
      sdpMLineIndex: this.sdpMLineIndex,
      usernameFragment: this.usernameFragment,
    };
  }
}

export class NativeRTCRtpSender {
  /** The service's id of this sender, once the service has it. */
  readonly native: Promise<string>;

  constructor(
    public track: NativeMediaStreamTrack | null,
    native: Promise<string>,
    private readonly connection: NativeRTCPeerConnection,
  ) {
    this.native = native;
  }

  async replaceTrack(track: NativeMediaStreamTrack | null): Promise<void> {
    await this.connection.call('pc_replace_track', async () => ({
      sender: await this.native,
      track: track?.id ?? null,
    }));
    this.track = track;
  }

  getParameters(): RTCRtpSendParameters {
    return {
      encodings: [],
      transactionId: '',
      codecs: [],
      headerExtensions: [],
      rtcp: {},
    } as RTCRtpSendParameters;
  }
}

interface StateSnapshot {
  signalingState: RTCSignalingState;
  localDescription: RTCSessionDescriptionInit | null;
  remoteDescription: RTCSessionDescriptionInit | null;
}

// The states the service reports, checked against the standard's names: a name outside them is
// dropped rather than shown to the page as a state it cannot have.
const CONNECTION_STATES: readonly RTCPeerConnectionState[] = [
  'new',
  'connecting',
  'connected',
  'disconnected',
  'failed',
  'closed',
];
const ICE_CONNECTION_STATES: readonly RTCIceConnectionState[] = [
  'new',
  'checking',
  'connected',
  'completed',
  'disconnected',
  'failed',
  'closed',
];
const ICE_GATHERING_STATES: readonly RTCIceGatheringState[] = ['new', 'gathering', 'complete'];

function stateNamed<S extends string>(names: readonly S[], value: unknown): S | null {
  return names.find((name) => name === value) ?? null;
}

const connections = new Map<string, NativeRTCPeerConnection>();

type Handler = ((event: Event) => void) | null;

export class NativeRTCPeerConnection extends EventTarget {
  declare onicecandidate: Handler;
  declare ontrack: Handler;
  declare onconnectionstatechange: Handler;
  declare oniceconnectionstatechange: Handler;
  declare onicegatheringstatechange: Handler;
  declare onsignalingstatechange: Handler;
  declare onnegotiationneeded: Handler;
  signalingState: RTCSignalingState = 'stable';
  connectionState: RTCPeerConnectionState = 'new';
  iceConnectionState: RTCIceConnectionState = 'new';
  iceGatheringState: RTCIceGatheringState = 'new';
  localDescription: NativeRTCSessionDescription | null = null;
  remoteDescription: NativeRTCSessionDescription | null = null;

  private readonly id: Promise<string>;
  private chain: Promise<unknown>;
  private readonly senders: NativeRTCRtpSender[] = [];
  private readonly receivers: { track: NativeMediaStreamTrack }[] = [];
  private readonly remoteStreams = new Map<string, NativeMediaStream>();
  private readonly configuration: RTCConfiguration;

  constructor(configuration: RTCConfiguration = {}) {
    super();
    this.configuration = configuration;
    this.id = mediaCall<{ pc: string }>('pc_create', {
      iceServers: configuration.iceServers ?? [],
      iceTransportPolicy: configuration.iceTransportPolicy ?? 'all',
    }).then(({ pc }) => {
      connections.set(pc, this);
      return pc;
    });
    this.chain = this.id.catch(() => undefined);
  }

  get currentLocalDescription(): NativeRTCSessionDescription | null {
    return this.localDescription;
  }

  get currentRemoteDescription(): NativeRTCSessionDescription | null {
    return this.remoteDescription;
  }

  getConfiguration(): RTCConfiguration {
    return this.configuration;
  }

  /** Runs one service command for this connection after every earlier one. */
  call<T = unknown>(
    command: string,
    args: Record<string, unknown> | (() => Promise<Record<string, unknown>>) = {},
  ): Promise<T> {
    const next = this.chain.then(async () =>
      mediaCall<T>(command, {
        pc: await this.id,
        ...(typeof args === 'function' ? await args() : args),
      }),
    );
    this.chain = next.catch(() => undefined);
    return next;
  }

  private ensureOpen(): void {
    if (this.signalingState === 'closed') throw domError('InvalidStateError', 'The connection is closed');
  }

  async createOffer(): Promise<NativeRTCSessionDescription> {
    this.ensureOpen();
    return new NativeRTCSessionDescription(await this.call<RTCSessionDescriptionInit>('pc_create_offer'));
  }

  async createAnswer(): Promise<NativeRTCSessionDescription> {
    this.ensureOpen();
    return new NativeRTCSessionDescription(await this.call<RTCSessionDescriptionInit>('pc_create_answer'));
  }

  async setLocalDescription(description?: RTCSessionDescriptionInit | null): Promise<void> {
    this.ensureOpen();
    let init = description && description.type ? description : null;
    if (!init)
      init = this.signalingState === 'have-remote-offer' ? await this.createAnswer() : await this.createOffer();
    this.applySnapshot(
      await this.call<StateSnapshot>('pc_set_local_description', {
        type: init.type,
        sdp: init.sdp ?? '',
      }),
    );
  }

  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.ensureOpen();
    if (!description?.type) throw new TypeError('A description needs a type');
    this.applySnapshot(
      await this.call<StateSnapshot>('pc_set_remote_description', {
        type: description.type,
        sdp: description.sdp ?? '',
      }),
    );
  }

  async addIceCandidate(candidate?: RTCIceCandidateInit | NativeRTCIceCandidate | null): Promise<void> {
    this.ensureOpen();
    if (!candidate || !candidate.candidate) return; // end of candidates
    const init = candidate instanceof NativeRTCIceCandidate ? candidate.toJSON() : candidate;
    await this.call('pc_add_ice_candidate', { candidate: init });
  }

  addTrack(track: NativeMediaStreamTrack, ...streams: NativeMediaStream[]): NativeRTCRtpSender {
    this.ensureOpen();
    if (!(track instanceof NativeMediaStreamTrack)) throw new TypeError('Not a track of this platform');
    if (this.senders.some((sender) => sender.track === track)) {
      throw domError('InvalidAccessError', 'The track is already sent on this connection');
    }
    const native = this.call<{ sender: string }>('pc_add_track', {
      track: track.id,
      streams: streams.map((stream) => stream.id),
    }).then(({ sender }) => sender);
    native.catch(() => undefined);
    const sender = new NativeRTCRtpSender(track, native, this);
    this.senders.push(sender);
    return sender;
  }

  removeTrack(sender: NativeRTCRtpSender): void {
    this.ensureOpen();
    if (!this.senders.includes(sender)) throw domError('InvalidAccessError', 'The sender is not of this connection');
    if (!sender.track) return;
    sender.track = null;
    // The sender's id comes from the earlier addTrack call, which the chain has answered by then.
    this.call('pc_remove_track', async () => ({
      sender: await sender.native,
    })).catch(() => undefined);
  }

  getSenders(): NativeRTCRtpSender[] {
    return [...this.senders];
  }

  getReceivers(): { track: NativeMediaStreamTrack }[] {
    return [...this.receivers];
  }

  getTransceivers(): {
    sender: NativeRTCRtpSender | null;
    receiver: { track: NativeMediaStreamTrack } | null;
  }[] {
    return [
      ...this.senders.map((sender) => ({ sender, receiver: null })),
      ...this.receivers.map((receiver) => ({ sender: null, receiver })),
    ];
  }

  close(): void {
    if (this.signalingState === 'closed') return;
    // As in browsers, closing fires no state events.
    this.signalingState = 'closed';
    this.connectionState = 'closed';
    this.iceConnectionState = 'closed';
    this.call('pc_close').catch(() => undefined);
    void this.id.then((pc) => connections.delete(pc)).catch(() => undefined);
  }

  private applySnapshot(snapshot: StateSnapshot): void {
    this.localDescription = snapshot.localDescription
      ? new NativeRTCSessionDescription(snapshot.localDescription)
      : null;
    this.remoteDescription = snapshot.remoteDescription
      ? new NativeRTCSessionDescription(snapshot.remoteDescription)
      : null;
    if (this.signalingState !== snapshot.signalingState && this.signalingState !== 'closed') {
      this.signalingState = snapshot.signalingState;
      this.dispatchEvent(new Event('signalingstatechange'));
    }
  }

  /** One event of this connection from the service. */
  handleNativeEvent(event: Record<string, unknown>): void {
    if (this.signalingState === 'closed') return;
    switch (event.type) {
      case 'icecandidate': {
        const init = event.candidate as RTCIceCandidateInit | null;
        this.dispatchEvent(
          eventWith('icecandidate', {
            candidate: init ? new NativeRTCIceCandidate(init) : null,
          }),
        );
        break;
      }
      case 'track':
        this.receiveTrack(event.track as NativeTrackInfo, (event.streams as string[]) ?? [], String(event.mid ?? ''));
        break;
      case 'connectionstatechange': {
        const state = stateNamed(CONNECTION_STATES, event.state);
        if (!state) break;
        this.connectionState = state;
        this.dispatchEvent(new Event('connectionstatechange'));
        break;
      }
      case 'iceconnectionstatechange': {
        const state = stateNamed(ICE_CONNECTION_STATES, event.state);
        if (!state) break;
        this.iceConnectionState = state;
        this.dispatchEvent(new Event('iceconnectionstatechange'));
        break;
      }
      case 'icegatheringstatechange': {
        const state = stateNamed(ICE_GATHERING_STATES, event.state);
        if (!state) break;
        this.iceGatheringState = state;
        this.dispatchEvent(new Event('icegatheringstatechange'));
        break;
      }
      case 'negotiationneeded':
        this.dispatchEvent(new Event('negotiationneeded'));
        break;
    }
  }

  private receiveTrack(info: NativeTrackInfo, streamIds: string[], mid: string): void {
    const track = trackById(info.id) ?? new NativeMediaStreamTrack(info);
    track.setMuted(false);
    const streams = streamIds.map((id) => {
      let stream = this.remoteStreams.get(id);
      if (!stream) {
        stream = new NativeMediaStream([], id);
        this.remoteStreams.set(id, stream);
        stream.addTrack(track);
      } else if (!stream.getTrackById(track.id)) {
        stream.notifyTrack('addtrack', track);
      }
      rememberStream(track, stream);
      return stream;
    });
    let receiver = this.receivers.find((r) => r.track === track);
    if (!receiver) this.receivers.push((receiver = { track }));
    const transceiver = {
      mid,
      receiver,
      sender: null,
      currentDirection: 'recvonly',
    };
    this.dispatchEvent(eventWith('track', { track, streams, receiver, transceiver }));
  }
}
defineEventHandlers(NativeRTCPeerConnection.prototype, [
  'icecandidate',
  'track',
  'connectionstatechange',
  'iceconnectionstatechange',
  'icegatheringstatechange',
  'signalingstatechange',
  'negotiationneeded',
]);

onMediaEvent('pc', (event) => connections.get(String(event.pc))?.handleNativeEvent(event));
