// Writing a timeline back to the device's cache: only readable texts (never a placeholder), only
// when something changed among the rows kept, and one replacement at a time so that two never
// interleave their statements. Changes that come while a replacement runs are folded: only the
// newest rows of each scope are written after it, however many messages arrived meanwhile.
import { PLACEHOLDER_TEXTS } from '../crypto/display';
import { CACHE_ROW_LIMIT } from './constants';

/** A shown text that may be kept as the message's content. */
export function isCacheableText(content: unknown): content is string {
  return typeof content === 'string' && !PLACEHOLDER_TEXTS.includes(content);
}

export class CacheWriteBack<Row> {
  private running = false;
  /** The rows each scope waits to have written, the newest only. */
  private readonly waiting = new Map<string, Row[]>();
  private readonly lastWritten = new Map<string, string>();

  constructor(private readonly replace: (scopeId: string, rows: Row[]) => Promise<void>) {}

  write(scopeId: string, rows: Row[]): void {
    // Only the newest rows are kept; unchanged ones need no rewrite.
    const kept = rows.slice(-CACHE_ROW_LIMIT);
    const signature = JSON.stringify(kept);
    if (this.lastWritten.get(scopeId) === signature) return;
    this.lastWritten.set(scopeId, signature);
    this.waiting.set(scopeId, kept);
    if (!this.running) void this.drain();
  }

  private async drain(): Promise<void> {
    this.running = true;
    try {
      for (let next = this.waiting.entries().next(); !next.done; next = this.waiting.entries().next()) {
        const [scopeId, rows] = next.value;
        this.waiting.delete(scopeId);
        // A failed replacement is repaired by the next one; the others still run.
        await this.replace(scopeId, rows).catch(() => undefined);
      }
    } finally {
      this.running = false;
    }
  }
}
