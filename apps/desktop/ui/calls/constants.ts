// Limits and texts of direct calls.

/** How long either side rings before giving up. */
export const RING_TIMEOUT_MS = 45_000;
/**
 * Both sides ring for the same time, so the caller's time-out cancel can overtake the callee's own
 * timer; a cancel this close to the end of the ring is that time-out, not the caller changing their mind.
 */
export const RING_CROSSING_MS = 5_000;
/**
 * How long an answered call may take to connect. A connection that never gets a usable path (a relay
 * refusing its credentials leaves none) reports no failure of its own; past this it counts as failed.
 */
export const CONNECT_TIMEOUT_MS = 30_000;
/** How long the end of a call stays on screen before the overlay goes away. */
export const ENDED_DISPLAY_MS = 2_500;

export const CALL_FRAMES = {
  invite: 'call-invite',
  offer: 'webrtc-offer',
  answer: 'webrtc-answer',
  candidate: 'ice-candidate',
  accept: 'call-accept',
  reject: 'call-reject',
  busy: 'call-busy',
  cancel: 'call-cancel',
  hangup: 'call-hangup',
  shareStart: 'screen-share-start',
  shareStop: 'screen-share-stop',
  /** From the server, to the callee's other windows once one of them accepted or declined. */
  answeredElsewhere: 'call-answered-elsewhere',
} as const;

export const END_REASONS = {
  noAnswer: 'No answer',
  missed: 'Missed call',
  declined: 'Call declined',
  busy: 'User is busy',
  cancelled: 'Call cancelled',
  disconnected: 'Call disconnected',
  answeredElsewhere: 'Answered elsewhere',
  /** Shown when a call ends without a reason of its own. */
  ended: 'Call ended',
} as const;

/** Our own voice goes out cleaned up; the camera takes the platform's defaults. */
export const AUDIO_CONSTRAINTS: MediaTrackConstraints = {
  echoCancellation: true,
  noiseSuppression: true,
  autoGainControl: true,
};
