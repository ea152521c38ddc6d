// A random source that replays fixed values in order, for known-answer vectors and replayable
// tests. Every draw must match the length the caller asks for.
import type { RandomSource } from '../random';

export class ScriptedRandomSource implements RandomSource {
  readonly drawn: Uint8Array[] = [];
  private readonly queue: Uint8Array[];
  private uuidCounter = 0;

  constructor(values: Uint8Array[]) {
    this.queue = [...values];
  }

  bytes(length: number): Uint8Array {
    const next = this.queue.shift();
    if (!next) throw new Error(`Scripted random source exhausted (asked for ${length} bytes).`);
    if (next.length !== length) {
      throw new Error(`Scripted random value has ${next.length} bytes but ${length} were asked for.`);
    }
    this.drawn.push(next);
    return next.slice();
  }

  uuid(): string {
    this.uuidCounter += 1;
    return `scripted-${this.uuidCounter}`;
  }

  get remaining(): number {
    return this.queue.length;
  }
}
