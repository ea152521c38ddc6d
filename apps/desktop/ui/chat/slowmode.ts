// Slowmode as the sender meets it: the server's Retry-After and the whole seconds to wait.

/** The "Retry-After" header as seconds, or null when absent or not a number. */
export function parseRetryAfter(header: string | null | undefined): number | null {
  if (header === null || header === undefined) return null;
  const seconds = Number.parseFloat(header);
  return Number.isFinite(seconds) ? seconds : null;
}

/** Whole seconds to wait: rounded up, at least 1, and 1 when the server gave no figure. */
export function slowmodeWaitSeconds(retryAfterSeconds: number | null): number {
  return Math.max(1, Math.ceil(retryAfterSeconds ?? 1));
}
