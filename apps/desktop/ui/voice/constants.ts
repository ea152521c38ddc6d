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
