// Writing a timeline back to the device's cache: only readable texts (never a placeholder), only
// when something changed among the rows kept, and one replacement at a time so that two never
// interleave their statements.
import { PLACEHOLDER_TEXTS } from '../crypto/display';
import { CACHE_ROW_LIMIT } from './constants';

/** A shown text that may be kept as the message's content. */
export function isCacheableText(content: unknown): content is string {
  return typeof content === 'string' && !PLACEHOLDER_TEXTS.includes(content);
}

export class CacheWriteBack<Row> {
  private writes: Promise<void> = Promise.resolve();
  private readonly lastWritten = new Map<string, string>();

  constructor(private readonly replace: (scopeId: string, rows: Row[]) => Promise<void>) {}

  write(scopeId: string, rows: Row[]): void {
    // Only the newest rows are kept; unchanged ones need no rewrite.
    const signature = JSON.stringify(rows.slice(-CACHE_ROW_LIMIT));
    if (this.lastWritten.get(scopeId) === signature) return;
    this.lastWritten.set(scopeId, signature);
    this.writes = this.writes.then(() => this.replace(scopeId, rows));
  }
}
