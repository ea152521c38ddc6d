// A socket can die without closing: a suspended laptop, a network that went away under it. The
// browser then reports it open for many minutes while nothing arrives. A server that promises to
// speak every so often lets the page tell such a connection from a quiet one: once the promise is
// known, a silence well past it ends the connection. A server that makes no promise is trusted to
// close its sockets itself, as before.
import {
  GATEWAY_HEARTBEAT_GRACE_MS,
  GATEWAY_HEARTBEAT_MAX_MS,
  GATEWAY_HEARTBEAT_MIN_MS,
  GATEWAY_HEARTBEAT_MISSES,
} from './constants';

/** How long a silence may last once the server announced `intervalMs`; null for no usable announcement. */
export function silenceLimit(intervalMs: unknown): number | null {
  if (typeof intervalMs !== 'number' || !Number.isFinite(intervalMs)) return null;
  const interval = Math.min(Math.max(intervalMs, GATEWAY_HEARTBEAT_MIN_MS), GATEWAY_HEARTBEAT_MAX_MS);
  return interval * GATEWAY_HEARTBEAT_MISSES + GATEWAY_HEARTBEAT_GRACE_MS;
}

/**
 * Watches one socket: `heard` on every frame, `promised` on each heartbeat, `stop` when it ends.
 * A frame only notes the time, since frames can come many a second; the one timer checks on expiry
 * how long the socket has really been silent and waits out the rest.
 */
export class SilenceWatch {
  private limit: number | null = null;
  private lastHeard = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly onSilence: () => void) {}

  promised(intervalMs: unknown): void {
    const limit = silenceLimit(intervalMs) ?? this.limit;
    if (limit !== this.limit) {
      clearTimeout(this.timer);
      this.timer = undefined;
    }
    this.limit = limit;
    this.heard();
  }

  heard(): void {
    if (this.limit === null) return;
    this.lastHeard = Date.now();
    this.timer ??= setTimeout(() => this.check(), this.limit);
  }

  stop(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.limit = null;
  }

  private check(): void {
    this.timer = undefined;
    if (this.limit === null) return;
    const silentFor = Date.now() - this.lastHeard;
    if (silentFor >= this.limit) this.onSilence();
    else this.timer = setTimeout(() => this.check(), this.limit - silentFor);
  }
}
