// The decisions of a direct call, as small functions of plain values: what ends a call how, which
// offer is taken, which frame a hang-up sends, what the overlay shows.
import { mediaFailure } from '../rtc/mediaErrors';
import { CALL_FRAMES, END_REASONS, RING_CROSSING_MS, RING_TIMEOUT_MS } from './constants';

export type CallStatus = 'idle' | 'outgoing' | 'incoming' | 'connecting' | 'connected' | 'ended';

export interface CallStateValue {
  status: CallStatus;
  peerId: string | null;
  peerUsername: string | null;
  withVideo: boolean;
  endReason: string | null;
}

export const idleCall: CallStateValue = {
  status: 'idle',
  peerId: null,
  peerUsername: null,
  withVideo: true,
  endReason: null,
};

/** A new call may begin only when none is under way (the end of the last one may still show). */
export const canBeginCall = (status: CallStatus): boolean => status === 'idle' || status === 'ended';

/** The text a failed camera or microphone request ends the call with. */
export function mediaErrorText(error: unknown): string {
  switch (mediaFailure(error)) {
    case 'denied':
      return 'Camera/microphone permission denied';
    case 'missing':
      return 'No camera/microphone found';
    default:
      return (error as { name?: unknown } | null)?.name === 'NotReadableError'
        ? 'Camera/microphone already in use elsewhere'
        : 'Call failed';
  }
}

/** Why a call ends on the caller's cancel: while we still ring near the end, we missed it. */
export function cancelledReason(status: CallStatus, ringingForMs: number): string {
  return status === 'incoming' && ringingForMs >= RING_TIMEOUT_MS - RING_CROSSING_MS
    ? END_REASONS.missed
    : END_REASONS.cancelled;
}

/** What our hang-up button tells the peer: a decline while ringing, a cancel while calling. */
export function endFrameFor(status: CallStatus): string {
  if (status === 'incoming') return CALL_FRAMES.reject;
  if (status === 'outgoing') return CALL_FRAMES.cancel;
  return CALL_FRAMES.hangup;
}

/**
 * A refusal ("call-reject", "call-busy") counts only while we still ring the peer. The server rings
 * every window of the peer, so once one of them has answered, another one declining must not end
 * the call that is already up.
 */
export const refusalApplies = (status: CallStatus): boolean => status === 'outgoing';

export type OfferDecision = 'keep-pending' | 'ignore' | 'rollback-and-apply' | 'apply';

/**
 * What to do with an offer from the peer. Before we have a connection it waits for the accept.
 * Afterwards two offers may cross: the caller keeps its own and ignores the peer's, the callee
 * withdraws its own and answers.
 */
export function decideOffer(
  connection: { signalingState: RTCSignalingState } | null,
  makingOffer: boolean,
  polite: boolean,
): OfferDecision {
  if (!connection) return 'keep-pending';
  const collision = makingOffer || connection.signalingState !== 'stable';
  if (!collision) return 'apply';
  return polite ? 'rollback-and-apply' : 'ignore';
}

export const callerName = (fromUsername: unknown): string =>
  typeof fromUsername === 'string' && fromUsername !== '' ? fromUsername : 'Someone';

export function callHeading(call: Pick<CallStateValue, 'status' | 'endReason'>): string {
  switch (call.status) {
    case 'outgoing':
      return 'Calling...';
    case 'incoming':
      return 'Incoming call';
    case 'connecting':
      return 'Connecting...';
    case 'connected':
      return 'Connected';
    default:
      return call.endReason || END_REASONS.ended;
  }
}

export interface CallPictures {
  /** The big picture: a shared screen first, else the peer's camera. */
  main: { stream: MediaStream; muted: boolean } | null;
  /** A screen fills the frame whole (letter-boxed), a face may be cropped. */
  fit: 'contain' | 'cover';
  /** The peer's camera beside a shared screen, which also keeps their voice playing. */
  peerThumbnail: MediaStream | null;
}

export function choosePictures(streams: {
  remoteScreen: MediaStream | null;
  localScreen: MediaStream | null;
  remote: MediaStream | null;
}): CallPictures {
  const { remoteScreen, localScreen, remote } = streams;
  const sharing = remoteScreen !== null || localScreen !== null;
  let main: CallPictures['main'] = null;
  if (remoteScreen) main = { stream: remoteScreen, muted: false };
  else if (localScreen) main = { stream: localScreen, muted: true };
  else if (remote) main = { stream: remote, muted: false };
  return { main, fit: sharing ? 'contain' : 'cover', peerThumbnail: sharing ? remote : null };
}

export const sharingLabel = (peerUsername: string | null): string =>
  `${peerUsername || 'They'} is sharing their screen`;
