// Typing: the shared announcement throttle, the indicator text, and the tracker of who is typing.
import { TYPING_ANNOUNCE_INTERVAL_MS, TYPING_EXPIRY_MS } from './constants';
import { systemClock, type Clock } from './ports';

/** Last announcement per "channel:" + id (or "conversation:" + id) key, shared by every view. */
const lastAnnounced = new Map<string, number>();

/** True when an announcement for this key is due, and records it as made. */
export function takeTypingTurn(key: string, now: number = Date.now()): boolean {
  const last = lastAnnounced.get(key);
  if (last !== undefined && now - last < TYPING_ANNOUNCE_INTERVAL_MS) return false;
  lastAnnounced.set(key, now);
  return true;
}

export function typingText(names: readonly string[]): string {
  if (names.length === 0) return '';
  if (names.length === 1) return `${names[0]} is typing...`;
  if (names.length === 2) return `${names[0]} and ${names[1]} are typing...`;
  return 'Several people are typing...';
}

/** User ids currently typing, each leaving after the expiry unless they type again. */
export class TypingTracker {
  private readonly timers = new Map<string, unknown>();

  constructor(
    private readonly onChange: (userIds: string[]) => void,
    private readonly expiryMs: number = TYPING_EXPIRY_MS,
    private readonly clock: Clock = systemClock,
  ) {}

  touch(userId: string): void {
    const had = this.timers.has(userId);
    this.clock.clearTimeout(this.timers.get(userId));
    this.timers.set(
      userId,
      this.clock.setTimeout(() => this.remove(userId), this.expiryMs),
    );
    if (!had) this.report();
  }

  remove(userId: string): void {
    if (!this.timers.has(userId)) return;
    this.clock.clearTimeout(this.timers.get(userId));
    this.timers.delete(userId);
    this.report();
  }

  clear(): void {
    if (this.timers.size === 0) return;
    for (const timer of this.timers.values()) this.clock.clearTimeout(timer);
    this.timers.clear();
    this.report();
  }

  private report(): void {
    this.onChange([...this.timers.keys()]);
  }
}
