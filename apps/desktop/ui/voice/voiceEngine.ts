// The voice channel engine: one microphone, one peer connection to every other participant (a
// full mesh, no media server), the signalling relayed by the gateway, speaking detection on what
// is received, and mute and deafen. Its dependencies come in, so it runs on plain fakes in tests
// and on whichever WebRTC the page has (the engine's own or the desktop's native one).
import { get, writable, type Readable, type Writable } from 'svelte/store';
import { listenAll, type GatewayHandlers, type GatewayListener } from '../core/gatewayEvents';
import { CandidateQueue } from '../rtc/candidateQueue';
import { VOICE_REBUILD_ATTEMPTS, VOICE_REBUILD_DELAY_MS, VOICE_REBUILD_WAIT_MS } from './constants';
import type { VoiceApi } from './voiceApi';
import {
  joinErrorText,
  offerAction,
  participantMap,
  rebuildsFailedLink,
  rosterJoined,
  rosterLeft,
  rosterMuted,
  rostersFromWire,
  updateParticipant,
  type Rosters,
  type VoiceLink,
  type VoiceParticipant,
} from './voiceRules';
import { startSpeakingMonitor, type FrameClock, type SpeakingMonitor } from './speaking';

export type VoiceStatus = 'idle' | 'connecting' | 'connected';

export interface VoiceState {
  status: VoiceStatus;
  channelId: string | null;
  channelName: string | null;
  serverId: string | null;
  error: string | null;
}

export const idleVoiceState: Readonly<VoiceState> = {
  status: 'idle',
  channelId: null,
  channelName: null,
  serverId: null,
  error: null,
};

/** The gateway as the engine uses it. */
export interface VoiceGateway extends GatewayListener {
  send(type: string, payload: unknown): void;
  onReconnect(handler: () => void): () => void;
}

/** The platform's media facilities. */
export interface VoiceMedia {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  createPeerConnection(configuration: RTCConfiguration): RTCPeerConnection;
  createAudioElement(): HTMLAudioElement;
  createAudioContext(): AudioContext;
}

export interface VoiceDeps {
  api: VoiceApi;
  gateway: VoiceGateway;
  media: VoiceMedia;
  /** A fresh ICE server list, asked for each connection. */
  iceServers(): Promise<RTCIceServer[]>;
  clock: FrameClock;
  /** The signed-in user's id. */
  selfId(): string | null;
}

interface Peer {
  pc: RTCPeerConnection;
  audio: HTMLAudioElement | null;
}

export interface VoiceEngine {
  voiceState: Readable<VoiceState>;
  voiceParticipants: Readable<Map<string, VoiceParticipant>>;
  /** Our connection to each participant, while joined. */
  voiceLinks: Readable<Map<string, VoiceLink>>;
  voiceRosters: Readable<Rosters>;
  voiceMuted: Readable<boolean>;
  voiceDeafened: Readable<boolean>;
  registerVoiceHandlers(): void;
  loadVoiceRosters(serverId: string): Promise<void>;
  joinVoiceChannel(channelId: string, channelName: string, serverId: string): Promise<void>;
  leaveVoiceChannel(): Promise<void>;
  toggleVoiceMute(): void;
  toggleVoiceDeafen(): void;
}

function descriptionOf(description: RTCSessionDescriptionInit): RTCSessionDescriptionInit {
  return { type: description.type, sdp: description.sdp };
}

export function createVoiceEngine(deps: VoiceDeps): VoiceEngine {
  const voiceState: Writable<VoiceState> = writable({ ...idleVoiceState });
  const voiceParticipants = writable(new Map<string, VoiceParticipant>());
  const voiceLinks = writable(new Map<string, VoiceLink>());
  const voiceRosters = writable<Rosters>({});
  const voiceMuted = writable(false);
  const voiceDeafened = writable(false);

  let registered = false;
  let microphone: MediaStream | null = null;
  const peers = new Map<string, Peer>();
  const candidates = new Map<string, CandidateQueue>();
  const monitors = new Map<string, SpeakingMonitor>();
  // A failed connection is built again (or awaited from the other side) after a pause; the count
  // of attempts since the pair last had a working connection bounds it.
  const rebuildTimers = new Map<string, ReturnType<typeof setTimeout>>();
  const rebuildsUsed = new Map<string, number>();
  // Signalling work for one remote user runs one step at a time, so an offer of theirs and ours
  // to them (or a candidate and the description it belongs to) never interleave.
  const chains = new Map<string, Promise<void>>();
  // Every join and leave starts a new session; work of an older one stops at its next step.
  let session = 0;

  function inSession(started: number): boolean {
    return started === session;
  }

  function serially(userId: string, task: () => Promise<void>): Promise<void> {
    const run = (chains.get(userId) ?? Promise.resolve()).then(task);
    chains.set(
      userId,
      run.catch(() => undefined),
    );
    return run;
  }

  function queueOf(userId: string): CandidateQueue {
    let queue = candidates.get(userId);
    if (!queue) candidates.set(userId, (queue = new CandidateQueue()));
    return queue;
  }

  function signal(type: string, toUser: string, fields: Record<string, unknown>): void {
    const channelId = get(voiceState).channelId;
    if (channelId) deps.gateway.send(type, { channel_id: channelId, to_user: toUser, ...fields });
  }

  function setLink(userId: string, link: VoiceLink | null): void {
    if ((get(voiceLinks).get(userId) ?? null) === link) return;
    voiceLinks.update((map) => {
      const next = new Map(map);
      if (link) next.set(userId, link);
      else next.delete(userId);
      return next;
    });
  }

  function cancelRebuild(userId: string): void {
    clearTimeout(rebuildTimers.get(userId));
    rebuildTimers.delete(userId);
  }

  /** The participant is gone: nothing of their connection is kept or awaited. */
  function forgetPeer(userId: string): void {
    closePeer(userId);
    cancelRebuild(userId);
    rebuildsUsed.delete(userId);
    setLink(userId, null);
  }

  /**
   * A connection to a participant still here failed. One side of the pair offers afresh after a
   * pause and the other waits for that offer; after a few failures in a row the tile says the
   * connection is lost instead of staying silent as if all were well.
   */
  function afterFailure(userId: string, started: number): void {
    const used = rebuildsUsed.get(userId) ?? 0;
    cancelRebuild(userId);
    if (used >= VOICE_REBUILD_ATTEMPTS) {
      setLink(userId, 'lost');
      return;
    }
    rebuildsUsed.set(userId, used + 1);
    setLink(userId, 'reconnecting');
    const ours = rebuildsFailedLink(deps.selfId() ?? '', userId);
    const timer = setTimeout(
      () => {
        rebuildTimers.delete(userId);
        if (!inSession(started) || peers.has(userId) || !get(voiceParticipants).has(userId)) return;
        if (!ours) {
          setLink(userId, 'lost');
          return;
        }
        void serially(userId, () => offerTo(userId, started)).catch((error: unknown) =>
          console.warn('Failed to rebuild a voice connection:', error),
        );
      },
      ours ? VOICE_REBUILD_DELAY_MS : VOICE_REBUILD_WAIT_MS,
    );
    rebuildTimers.set(userId, timer);
  }

  function stopSpeaking(userId: string): void {
    monitors.get(userId)?.stop();
    monitors.delete(userId);
  }

  function setSpeaking(userId: string, speaking: boolean): void {
    voiceParticipants.update((map) => updateParticipant(map, userId, { speaking }));
  }

  function playRemote(userId: string, peer: Peer, stream: MediaStream): void {
    if (!peer.audio) {
      peer.audio = deps.media.createAudioElement();
      peer.audio.autoplay = true;
    }
    peer.audio.srcObject = stream;
    peer.audio.muted = get(voiceDeafened);
    // Autoplay may already be under way; an explicit play covers engines that wait for it.
    void Promise.resolve(peer.audio.play?.()).catch(() => undefined);
    stopSpeaking(userId);
    const monitor = startSpeakingMonitor(stream, deps.media, deps.clock, (speaking) => setSpeaking(userId, speaking));
    if (monitor) monitors.set(userId, monitor);
  }

  /** Closes the connection to the user and everything that served it; their entry stays. */
  function closePeer(userId: string, keepCandidates = false): void {
    const peer = peers.get(userId);
    peers.delete(userId);
    if (!keepCandidates) candidates.delete(userId);
    stopSpeaking(userId);
    if (!peer) return;
    const { pc, audio } = peer;
    pc.onicecandidate = null;
    pc.ontrack = null;
    pc.onconnectionstatechange = null;
    pc.close();
    if (audio) {
      audio.pause?.();
      audio.srcObject = null;
      audio.remove();
    }
  }

  function closeAllPeers(): void {
    for (const userId of [...peers.keys()]) closePeer(userId);
    candidates.clear();
    chains.clear();
    for (const timer of rebuildTimers.values()) clearTimeout(timer);
    rebuildTimers.clear();
    rebuildsUsed.clear();
    voiceLinks.set(new Map());
  }

  function stopMicrophone(): void {
    for (const track of microphone?.getTracks() ?? []) track.stop();
    microphone = null;
  }

  /** A new connection to the user carrying the microphone, or null when the session ended meanwhile. */
  async function openPeer(userId: string, started: number): Promise<Peer | null> {
    const iceServers = await deps.iceServers();
    if (!inSession(started) || !microphone) return null;
    const pc = deps.media.createPeerConnection({ iceServers });
    const peer: Peer = { pc, audio: null };
    for (const track of microphone.getTracks()) pc.addTrack(track, microphone);
    pc.onicecandidate = (event) => {
      if (event.candidate) signal('voice-ice-candidate', userId, { candidate: event.candidate.toJSON() });
    };
    pc.ontrack = (event) => {
      const stream = event.streams[0];
      if (stream && peers.get(userId) === peer) playRemote(userId, peer, stream);
    };
    pc.onconnectionstatechange = () => {
      if (peers.get(userId) !== peer) return;
      switch (pc.connectionState) {
        case 'connected':
          rebuildsUsed.delete(userId);
          setLink(userId, 'connected');
          break;
        case 'disconnected':
          // Often passes by itself (a network change); the engine keeps trying meanwhile.
          setLink(userId, 'reconnecting');
          break;
        case 'failed':
        case 'closed':
          closePeer(userId);
          afterFailure(userId, started);
          break;
      }
    };
    peers.set(userId, peer);
    cancelRebuild(userId);
    if (get(voiceLinks).get(userId) !== 'reconnecting') setLink(userId, 'connecting');
    return peer;
  }

  async function offerTo(userId: string, started: number): Promise<void> {
    // Their offer reached us first: the connection answering it serves the pair.
    if (!inSession(started) || peers.has(userId)) return;
    const peer = await openPeer(userId, started);
    if (!peer) return;
    const offer = await peer.pc.createOffer();
    await peer.pc.setLocalDescription(offer);
    if (peers.get(userId) === peer) signal('voice-offer', userId, { sdp: descriptionOf(offer) });
  }

  async function answerOffer(userId: string, sdp: RTCSessionDescriptionInit, started: number): Promise<void> {
    const held = peers.get(userId);
    const action = offerAction(
      held ? { signalingState: held.pc.signalingState, hasRemoteDescription: !!held.pc.remoteDescription } : null,
      deps.selfId() ?? '',
      userId,
    );
    if (action === 'ignore') return;
    if (action === 'replace-and-answer') closePeer(userId, true);
    const peer = peers.get(userId) ?? (await openPeer(userId, started));
    if (!peer) return;
    await peer.pc.setRemoteDescription(sdp);
    await queueOf(userId).flush(peer.pc);
    const answer = await peer.pc.createAnswer();
    await peer.pc.setLocalDescription(answer);
    if (peers.get(userId) === peer) signal('voice-answer', userId, { sdp: descriptionOf(answer) });
  }

  async function acceptAnswer(userId: string, sdp: RTCSessionDescriptionInit): Promise<void> {
    const peer = peers.get(userId);
    // An answer to an offer this side has since dropped finds no offer waiting.
    if (!peer || peer.pc.signalingState !== 'have-local-offer') return;
    await peer.pc.setRemoteDescription(sdp);
    await queueOf(userId).flush(peer.pc);
  }

  function isJoined(channelId: string | undefined): boolean {
    const { channelId: joined, status } = get(voiceState);
    return !!channelId && channelId === joined && status !== 'idle';
  }

  const handlers: GatewayHandlers = {
    'voice-offer': ({ channel_id, from_user, sdp }) => {
      if (!from_user || !sdp || !isJoined(channel_id)) return;
      const started = session;
      void serially(from_user, () => answerOffer(from_user, sdp, started)).catch((error: unknown) =>
        console.warn('Failed to answer a voice offer:', error),
      );
    },
    'voice-answer': ({ from_user, sdp }) => {
      if (!from_user || !sdp) return;
      void serially(from_user, () => acceptAnswer(from_user, sdp)).catch((error: unknown) =>
        console.warn('Failed to apply a voice answer:', error),
      );
    },
    'voice-ice-candidate': ({ from_user, candidate }) => {
      if (!from_user || !candidate) return;
      void serially(from_user, () => queueOf(from_user).receive(peers.get(from_user)?.pc, candidate));
    },
    voice_participant_joined: (event) => {
      voiceRosters.update((rosters) => rosterJoined(rosters, event.channel_id, event));
      const userId = String(event.user_id);
      if (userId !== deps.selfId() && isJoined(event.channel_id)) {
        voiceParticipants.update((map) => {
          const next = participantMap([event]).get(userId)!;
          return new Map(map).set(userId, { ...next, speaking: map.get(userId)?.speaking ?? false });
        });
      }
    },
    voice_participant_left: (event) => {
      const userId = String(event.user_id);
      voiceRosters.update((rosters) => rosterLeft(rosters, event.channel_id, userId));
      if (userId !== deps.selfId() && isJoined(event.channel_id)) {
        forgetPeer(userId);
        voiceParticipants.update((map) => {
          const next = new Map(map);
          next.delete(userId);
          return next;
        });
      }
    },
    voice_state_updated: (event) => {
      const userId = String(event.user_id);
      const muted = !!event.muted;
      voiceRosters.update((rosters) => rosterMuted(rosters, event.channel_id, userId, muted));
      if (isJoined(event.channel_id)) voiceParticipants.update((map) => updateParticipant(map, userId, { muted }));
    },
  };

  function registerVoiceHandlers(): void {
    if (registered) return;
    registered = true;
    listenAll(deps.gateway, handlers);
    // While the gateway was away the server gave up our seat and the others closed their
    // connections to us: take the seat again and offer afresh.
    deps.gateway.onReconnect(() => {
      const { status, channelId, channelName, serverId } = get(voiceState);
      if (status !== 'connected' || !channelId) return;
      void leaveVoiceChannel().then(() => joinVoiceChannel(channelId, channelName ?? '', serverId ?? ''));
    });
  }

  async function loadVoiceRosters(serverId: string): Promise<void> {
    try {
      const body = await deps.api.rosters(serverId);
      if (body !== null) voiceRosters.set(rostersFromWire(body));
    } catch (error) {
      console.warn('Failed to load voice rosters:', error);
    }
  }

  async function joinVoiceChannel(channelId: string, channelName: string, serverId: string): Promise<void> {
    const current = get(voiceState);
    if (current.channelId === channelId && current.status !== 'idle') return;
    if (current.channelId !== null) await leaveVoiceChannel();

    const started = ++session;
    const place = { channelId, channelName, serverId };
    voiceState.set({ status: 'connecting', ...place, error: null });
    voiceParticipants.set(new Map());
    let seated = false;
    try {
      const stream = await deps.media.getUserMedia({ audio: true, video: false });
      if (!inSession(started)) {
        // Left while the microphone was being opened.
        for (const track of stream.getTracks()) track.stop();
        return;
      }
      microphone = stream;
      for (const track of stream.getAudioTracks()) track.enabled = !get(voiceMuted);

      const present = await deps.api.join(channelId);
      seated = true;
      if (!inSession(started)) {
        // Left while the seat was being taken: give it back unless it is ours again already.
        if (get(voiceState).channelId !== channelId) void notifyLeave(channelId);
        return;
      }
      voiceParticipants.set(participantMap(present));
      // A mute carried over from an earlier join is told to the others, who would see us unmuted.
      if (get(voiceMuted)) broadcastMute(channelId, true);
      await Promise.all(
        present.map((entry) => serially(String(entry.user_id), () => offerTo(String(entry.user_id), started))),
      );
      if (inSession(started)) voiceState.update((state) => ({ ...state, status: 'connected' }));
    } catch (error) {
      if (!inSession(started)) return;
      console.error('Failed to join voice channel:', error);
      closeAllPeers();
      stopMicrophone();
      voiceParticipants.set(new Map());
      if (seated) void notifyLeave(channelId);
      voiceState.set({ status: 'idle', ...place, error: joinErrorText(error) });
    }
  }

  async function notifyLeave(channelId: string): Promise<void> {
    try {
      await deps.api.leave(channelId);
    } catch (error) {
      console.warn('Failed to notify server of voice channel leave:', error);
    }
  }

  async function leaveVoiceChannel(): Promise<void> {
    const { channelId } = get(voiceState);
    if (!channelId) return;
    session += 1;
    closeAllPeers();
    stopMicrophone();
    voiceParticipants.set(new Map());
    voiceState.set({ ...idleVoiceState });
    await notifyLeave(channelId);
  }

  function broadcastMute(channelId: string, muted: boolean): void {
    deps.api
      .setMuted(channelId, muted)
      .catch((error: unknown) => console.warn('Failed to broadcast mute state:', error));
  }

  function toggleVoiceMute(): void {
    const { channelId } = get(voiceState);
    const track = microphone?.getAudioTracks()[0];
    if (!channelId || !track) return;
    track.enabled = !track.enabled;
    const muted = !track.enabled;
    voiceMuted.set(muted);
    broadcastMute(channelId, muted);
  }

  function toggleVoiceDeafen(): void {
    const deafened = !get(voiceDeafened);
    voiceDeafened.set(deafened);
    for (const { audio } of peers.values()) if (audio) audio.muted = deafened;
    if (deafened && !get(voiceMuted)) toggleVoiceMute();
  }

  return {
    voiceState,
    voiceParticipants,
    voiceLinks,
    voiceRosters,
    voiceMuted,
    voiceDeafened,
    registerVoiceHandlers,
    loadVoiceRosters,
    joinVoiceChannel,
    leaveVoiceChannel,
    toggleVoiceMute,
    toggleVoiceDeafen,
  };
}
