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

/** Watches one socket: `heard` on every frame, `promised` on each heartbeat, `stop` when it ends. */
export class SilenceWatch {
  private limit: number | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly onSilence: () => void) {}

  promised(intervalMs: unknown): void {
    this.limit = silenceLimit(intervalMs) ?? this.limit;
    this.heard();
  }

  heard(): void {
    if (this.limit === null) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.onSilence();
    }, this.limit);
  }

  stop(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.limit = null;
  }
}
