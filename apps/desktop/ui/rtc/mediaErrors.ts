// What went wrong when asking the platform for a microphone or camera, in the terms the views
// word their messages by.

export type MediaFailure = 'denied' | 'missing' | 'other';

export function mediaFailure(error: unknown): MediaFailure {
  const name = (error as { name?: unknown } | null)?.name;
  if (name === 'NotAllowedError' || name === 'PermissionDeniedError') return 'denied';
  if (name === 'NotFoundError') return 'missing';
  return 'other';
}
