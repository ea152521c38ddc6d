// One direct call at a time: the signalling with the peer over the gateway, the one peer
// connection that carries the call, the local camera, microphone and screen, and the stores the
// overlay reads. Everything it touches outside itself is passed in, so it runs on fakes in tests
// and on either WebRTC platform (the browser's own or the desktop window's native service).
import { writable, type Writable } from 'svelte/store';
import type { CallFrame, CallInvite, GatewayListener } from '../core/gatewayEvents';
import { CandidateQueue } from '../rtc/candidateQueue';
import {
  AUDIO_CONSTRAINTS,
  CALL_FRAMES,
  CONNECT_TIMEOUT_MS,
  END_REASONS,
  ENDED_DISPLAY_MS,
  RING_TIMEOUT_MS,
} from './constants';
import {
  callerName,
  canBeginCall,
  cancelledReason,
  decideOffer,
  endFrameFor,
  idleCall,
  mediaErrorText,
  refusalApplies,
  type CallStateValue,
} from './rules';

export interface CallGateway extends GatewayListener {
  send(type: string, payload: unknown): void;
}

export interface CallClock {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export interface CallDeps {
  gateway: CallGateway;
  media: Pick<MediaDevices, 'getUserMedia' | 'getDisplayMedia'>;
  fetchIceServers(): Promise<RTCIceServer[]>;
  createPeerConnection(configuration: RTCConfiguration): RTCPeerConnection;
  /** Wraps a received track that came without a stream. */
  streamOf(track: MediaStreamTrack): MediaStream;
  /** The signed-in user's name, told to the peer with the invite. */
  ownUsername(): string;
  clock: CallClock;
}

export interface CallStores {
  callState: Writable<CallStateValue>;
  callLocalStream: Writable<MediaStream | null>;
  callRemoteStream: Writable<MediaStream | null>;
  callMicMuted: Writable<boolean>;
  callCameraOff: Writable<boolean>;
  callLocalScreen: Writable<MediaStream | null>;
  callSharingScreen: Writable<boolean>;
  callRemoteScreen: Writable<MediaStream | null>;
  callPeerSharing: Writable<boolean>;
}

export function createCallStores(): CallStores {
  return {
    callState: writable({ ...idleCall }),
    callLocalStream: writable(null),
    callRemoteStream: writable(null),
    callMicMuted: writable(false),
    callCameraOff: writable(false),
    callLocalScreen: writable(null),
    callSharingScreen: writable(false),
    callRemoteScreen: writable(null),
    callPeerSharing: writable(false),
  };
}

const describe = (description: RTCSessionDescription | null): RTCSessionDescriptionInit | null =>
  description ? { type: description.type, sdp: description.sdp } : null;

export class CallEngine {
  readonly stores: CallStores = createCallStores();
  private state: CallStateValue = { ...idleCall };

  private pc: RTCPeerConnection | null = null;
  private localStream: MediaStream | null = null;
  private screen: { stream: MediaStream; sender: RTCRtpSender | null } | null = null;
  private readonly pendingCandidates = new CandidateQueue();
  private pendingOffer: RTCSessionDescriptionInit | null = null;
  private ringTimer: unknown = null;
  private ringStartedAt = 0;
  private connectTimer: unknown = null;
  private endedTimer: unknown = null;
  private polite = false;
  private makingOffer = false;
  private expectingScreen = false;
  /** Changes with every call begun or ended, so that work awaited for an earlier call is dropped. */
  private generation = 0;
  private registered = false;

  constructor(private readonly deps: CallDeps) {}

  /** Subscribes the signalling handlers; once per page (a second call does nothing). */
  registerCallHandlers(): void {
    if (this.registered) return;
    this.registered = true;
    const { gateway } = this.deps;
    gateway.on(CALL_FRAMES.invite, (p) => this.receiveInvite(p));
    gateway.on(CALL_FRAMES.offer, (p) => this.fromPeer(p) && void this.receiveOffer(p.sdp));
    gateway.on(CALL_FRAMES.answer, (p) => this.fromPeer(p) && void this.receiveAnswer(p.sdp));
    gateway.on(CALL_FRAMES.candidate, (p) => this.fromPeer(p) && this.receiveCandidate(p.candidate));
    gateway.on(CALL_FRAMES.accept, (p) => {
      if (!this.fromPeer(p) || this.state.status !== 'outgoing') return;
      this.setState({ status: 'connecting' });
      this.awaitConnection();
    });
    gateway.on(CALL_FRAMES.reject, (p) => {
      if (this.fromPeer(p) && refusalApplies(this.state.status)) this.end(p.reason || END_REASONS.declined);
    });
    gateway.on(CALL_FRAMES.busy, (p) => {
      if (this.fromPeer(p) && refusalApplies(this.state.status)) this.end(END_REASONS.busy);
    });
    gateway.on(
      CALL_FRAMES.cancel,
      (p) =>
        this.fromPeer(p) && this.end(cancelledReason(this.state.status, this.deps.clock.now() - this.ringStartedAt)),
    );
    gateway.on(CALL_FRAMES.hangup, (p) => this.fromPeer(p) && this.end(null));
    // Another of our windows or devices took or declined this call: this one stops ringing.
    gateway.on(CALL_FRAMES.answeredElsewhere, (p) => {
      if (this.fromPeer(p) && this.state.status === 'incoming') this.end(END_REASONS.answeredElsewhere);
    });
    gateway.on(CALL_FRAMES.shareStart, (p) => {
      if (!this.fromPeer(p)) return;
      this.expectingScreen = true;
      this.stores.callPeerSharing.set(true);
    });
    gateway.on(CALL_FRAMES.shareStop, (p) => {
      if (!this.fromPeer(p)) return;
      this.expectingScreen = false;
      this.stores.callRemoteScreen.set(null);
      this.stores.callPeerSharing.set(false);
    });
  }

  /** Rings `peerId`; does nothing while another call is under way. */
  async startCall(peerId: string, peerUsername: string, withVideo: boolean): Promise<void> {
    if (!canBeginCall(this.state.status)) return;
    const generation = this.begin({ status: 'outgoing', peerId, peerUsername, withVideo, endReason: null });
    try {
      const stream = await this.openLocalMedia(withVideo, generation);
      const pc = await this.connect(false, stream, generation);
      if (!pc) return;
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      if (!this.isCurrent(generation)) return;
      this.send(CALL_FRAMES.invite, { with_video: withVideo, from_username: this.deps.ownUsername() });
      this.send(CALL_FRAMES.offer, { sdp: describe(pc.localDescription) ?? offer });
      this.startRinging(() => {
        this.send(CALL_FRAMES.cancel, {});
        this.end(END_REASONS.noAnswer);
      });
    } catch (error) {
      if (!this.isCurrent(generation)) return;
      console.error('Failed to start call:', error);
      this.end(mediaErrorText(error));
    }
  }

  async acceptCall(): Promise<void> {
    if (this.state.status !== 'incoming' || !this.state.peerId) return;
    const generation = this.generation;
    this.setState({ status: 'connecting' });
    this.awaitConnection();
    try {
      const stream = await this.openLocalMedia(this.state.withVideo, generation);
      const pc = await this.connect(true, stream, generation);
      if (!pc || !this.pendingOffer) return;
      // The offer came while we rang; otherwise it is answered when it comes, as a renegotiation.
      const offer = this.pendingOffer;
      this.pendingOffer = null;
      await pc.setRemoteDescription(offer);
      await this.addPendingCandidates(pc);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      if (!this.isCurrent(generation)) return;
      this.send(CALL_FRAMES.accept, {});
      this.send(CALL_FRAMES.answer, { sdp: describe(pc.localDescription) ?? answer });
    } catch (error) {
      if (!this.isCurrent(generation)) return;
      console.error('Failed to accept call:', error);
      const reason = mediaErrorText(error);
      this.send(CALL_FRAMES.reject, { reason });
      this.end(reason);
    }
  }

  /** Declines, cancels or hangs up, as the call's state asks. */
  endCall(): void {
    if (!this.state.peerId || this.state.status === 'idle' || this.state.status === 'ended') return;
    this.send(endFrameFor(this.state.status), {});
    this.end(null);
  }

  toggleCallMic(): void {
    const track = this.localStream?.getAudioTracks()[0];
    if (!track) return;
    track.enabled = !track.enabled;
    this.stores.callMicMuted.set(!track.enabled);
  }

  toggleCallCamera(): void {
    const track = this.localStream?.getVideoTracks()[0];
    if (!track) return;
    track.enabled = !track.enabled;
    this.stores.callCameraOff.set(!track.enabled);
  }

  async startScreenShare(): Promise<void> {
    if (!this.pc || this.state.status !== 'connected' || !this.state.peerId || this.screen) return;
    const pc = this.pc;
    const generation = this.generation;
    try {
      const stream = await this.deps.media.getDisplayMedia({ video: true, audio: false });
      const track = stream.getVideoTracks()[0];
      if (!track || !this.isCurrent(generation) || this.pc !== pc || this.screen) {
        stream.getTracks().forEach((t) => t.stop());
        return;
      }
      this.screen = { stream, sender: null };
      this.stores.callLocalScreen.set(stream);
      this.stores.callSharingScreen.set(true);
      // The platform's own "stop sharing" control ends the track rather than calling us.
      track.addEventListener('ended', () => {
        if (this.screen?.stream === stream) this.stopScreenShare();
      });
      this.screen.sender = pc.addTrack(track, stream);
      this.send(CALL_FRAMES.shareStart, {});
      await this.renegotiate(pc);
    } catch (error) {
      console.error('Failed to start screen sharing:', error);
      if (this.isCurrent(generation)) this.dropScreen();
    }
  }

  stopScreenShare(): void {
    const sender = this.screen?.sender ?? null;
    if (!this.screen) return;
    this.dropScreen();
    const pc = this.pc;
    if (pc && sender) {
      try {
        pc.removeTrack(sender);
      } catch (error) {
        console.error('Failed to remove the screen-share track:', error);
      }
    }
    if (pc && this.state.peerId) {
      this.send(CALL_FRAMES.shareStop, {});
      void this.renegotiate(pc);
    }
  }

  // --- signalling received -------------------------------------------------------------------

  private fromPeer(payload: CallFrame): boolean {
    return this.state.peerId !== null && payload.from_user === this.state.peerId;
  }

  private receiveInvite(payload: CallInvite): void {
    if (!payload.from_user) return;
    if (!canBeginCall(this.state.status)) {
      this.deps.gateway.send(CALL_FRAMES.busy, { to_user: payload.from_user });
      return;
    }
    this.begin({
      status: 'incoming',
      peerId: payload.from_user,
      peerUsername: callerName(payload.from_username),
      withVideo: payload.with_video === true,
      endReason: null,
    });
    this.startRinging(() => this.end(END_REASONS.missed));
  }

  private async receiveOffer(offer: RTCSessionDescriptionInit | undefined): Promise<void> {
    if (!offer) return;
    const pc = this.pc;
    const decision = decideOffer(pc, this.makingOffer, this.polite);
    if (decision === 'keep-pending') {
      this.pendingOffer = offer;
      return;
    }
    if (decision === 'ignore' || !pc) return;
    try {
      if (decision === 'rollback-and-apply') {
        await Promise.all([pc.setLocalDescription({ type: 'rollback' }), pc.setRemoteDescription(offer)]);
      } else {
        await pc.setRemoteDescription(offer);
      }
      await this.addPendingCandidates(pc);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      if (this.pc !== pc) return;
      this.send(CALL_FRAMES.answer, { sdp: describe(pc.localDescription) ?? answer });
    } catch (error) {
      console.error('Failed to handle a renegotiation offer:', error);
    }
  }

  private async receiveAnswer(answer: RTCSessionDescriptionInit | undefined): Promise<void> {
    const pc = this.pc;
    if (!answer || !pc) return;
    try {
      await pc.setRemoteDescription(answer);
      await this.addPendingCandidates(pc);
    } catch (error) {
      console.error('Failed to apply the call answer:', error);
    }
  }

  private receiveCandidate(candidate: RTCIceCandidateInit | undefined): void {
    if (candidate) void this.pendingCandidates.receive(this.pc, candidate);
  }

  private addPendingCandidates(pc: RTCPeerConnection): Promise<void> {
    return this.pendingCandidates.flush(pc);
  }

  // --- the connection ------------------------------------------------------------------------

  private async openLocalMedia(withVideo: boolean, generation: number): Promise<MediaStream> {
    const stream = await this.deps.media.getUserMedia({ audio: AUDIO_CONSTRAINTS, video: withVideo });
    if (!this.isCurrent(generation)) {
      // The call ended while the devices opened: give them back at once.
      stream.getTracks().forEach((track) => track.stop());
      return stream;
    }
    this.localStream = stream;
    this.stores.callLocalStream.set(stream);
    return stream;
  }

  /** Creates the call's connection with our tracks on it; null when the call ended meanwhile. */
  private async connect(polite: boolean, stream: MediaStream, generation: number): Promise<RTCPeerConnection | null> {
    if (!this.isCurrent(generation)) return null;
    this.polite = polite;
    const iceServers = await this.deps.fetchIceServers();
    if (!this.isCurrent(generation)) return null;
    const pc = this.deps.createPeerConnection({ iceServers });
    pc.onicecandidate = (event) => {
      if (event.candidate) this.send(CALL_FRAMES.candidate, { candidate: event.candidate.toJSON() });
    };
    pc.ontrack = (event) => this.receiveTrack(event);
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      if (pc.connectionState === 'connected') {
        this.stopRinging();
        this.clearTimer('connectTimer');
        this.setState({ status: 'connected' });
      } else if (pc.connectionState === 'failed' || pc.connectionState === 'closed') {
        this.end(END_REASONS.disconnected);
      }
    };
    for (const track of stream.getTracks()) pc.addTrack(track, stream);
    this.pc = pc;
    return pc;
  }

  private receiveTrack(event: RTCTrackEvent): void {
    const stream = event.streams[0] ?? this.deps.streamOf(event.track);
    if (this.expectingScreen && event.track.kind === 'video') {
      this.expectingScreen = false;
      this.stores.callRemoteScreen.set(stream);
      event.track.addEventListener('ended', () => {
        this.stores.callRemoteScreen.update((shown) => (shown === stream ? null : shown));
      });
      return;
    }
    this.stores.callRemoteStream.set(stream);
  }

  private async renegotiate(pc: RTCPeerConnection): Promise<void> {
    this.makingOffer = true;
    try {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      if (this.pc === pc) this.send(CALL_FRAMES.offer, { sdp: describe(pc.localDescription) ?? offer });
    } catch (error) {
      console.error('Failed to renegotiate the call:', error);
    } finally {
      if (this.pc === pc) this.makingOffer = false;
    }
  }

  // --- the call's life -----------------------------------------------------------------------

  private begin(call: CallStateValue): number {
    this.generation += 1;
    this.clearTimer('endedTimer');
    // Whatever a former peer left behind must not leak into this call.
    this.pendingOffer = null;
    this.pendingCandidates.clear();
    this.state = { ...call };
    this.stores.callState.set({ ...this.state });
    return this.generation;
  }

  private isCurrent(generation: number): boolean {
    return generation === this.generation && this.state.status !== 'ended' && this.state.status !== 'idle';
  }

  private startRinging(onTimeout: () => void): void {
    this.stopRinging();
    this.ringStartedAt = this.deps.clock.now();
    this.ringTimer = this.deps.clock.setTimeout(() => {
      this.ringTimer = null;
      onTimeout();
    }, RING_TIMEOUT_MS);
  }

  private stopRinging(): void {
    this.clearTimer('ringTimer');
  }

  /** Once answered, the ring limit gives way to the bound on connecting. */
  private awaitConnection(): void {
    this.stopRinging();
    this.clearTimer('connectTimer');
    this.connectTimer = this.deps.clock.setTimeout(() => {
      this.connectTimer = null;
      this.end(END_REASONS.disconnected);
    }, CONNECT_TIMEOUT_MS);
  }

  private clearTimer(which: 'ringTimer' | 'connectTimer' | 'endedTimer'): void {
    if (this[which] !== null) this.deps.clock.clearTimeout(this[which]);
    this[which] = null;
  }

  private dropScreen(): void {
    this.screen?.stream.getTracks().forEach((track) => track.stop());
    this.screen = null;
    this.stores.callLocalScreen.set(null);
    this.stores.callSharingScreen.set(false);
  }

  /** Ends the call with `reason` (null: "Call ended"), releasing everything it held. */
  private end(reason: string | null): void {
    if (this.state.status === 'idle' || this.state.status === 'ended') return;
    this.generation += 1;
    this.stopRinging();
    this.clearTimer('connectTimer');
    const pc = this.pc;
    this.pc = null;
    if (pc) {
      pc.onicecandidate = null;
      pc.ontrack = null;
      pc.onconnectionstatechange = null;
      pc.close();
    }
    this.pendingCandidates.clear();
    this.pendingOffer = null;
    this.stores.callRemoteStream.set(null);
    this.dropScreen();
    this.stores.callRemoteScreen.set(null);
    this.stores.callPeerSharing.set(false);
    this.expectingScreen = false;
    this.makingOffer = false;

    this.localStream?.getTracks().forEach((track) => track.stop());
    this.localStream = null;
    this.stores.callLocalStream.set(null);
    this.stores.callMicMuted.set(false);
    this.stores.callCameraOff.set(false);

    this.setState({ status: 'ended', endReason: reason });
    this.endedTimer = this.deps.clock.setTimeout(() => {
      this.endedTimer = null;
      if (this.state.status !== 'ended') return;
      this.state = { ...idleCall };
      this.stores.callState.set({ ...idleCall });
    }, ENDED_DISPLAY_MS);
  }

  private setState(change: Partial<CallStateValue>): void {
    this.state = { ...this.state, ...change };
    this.stores.callState.set({ ...this.state });
  }

  private send(type: string, payload: Record<string, unknown>): void {
    if (!this.state.peerId) return;
    this.deps.gateway.send(type, { ...payload, to_user: this.state.peerId });
  }
}
