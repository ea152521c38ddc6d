// The voice channel's fixed values.

/** Analyser size for speaking detection: 256 frequency bins. */
export const SPEAKING_FFT_SIZE = 512;
/** A remote user speaks in a frame whose mean bin value (0–255) is above this. */
export const SPEAKING_THRESHOLD = 12;

export const JOIN_ERROR_TEXTS = {
  denied: 'Microphone permission denied',
  missing: 'No microphone found',
  other: 'Could not join voice channel',
} as const;

/** After a connection to a participant fails, the side that rebuilds it offers again this much later... */
export const VOICE_REBUILD_DELAY_MS = 2_000;
/** ...at most this many times in a row (a connection that comes up starts the count again)... */
export const VOICE_REBUILD_ATTEMPTS = 3;
/** ...while the other side waits this long for that offer before it shows the connection as lost. */
export const VOICE_REBUILD_WAIT_MS = 20_000;

export const VOICE_LINK_TEXTS = {
  connecting: 'Connecting…',
  reconnecting: 'Reconnecting…',
  lost: 'Connection lost',
} as const;
