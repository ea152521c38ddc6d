// A reproducible random source for tests: every draw is derived from a seed and a counter.
import type { RandomSource } from '../random';
import { sodium } from '../sodium';

export class SeededRandomSource implements RandomSource {
  private counter = 0;

  constructor(private readonly seed: number) {}

  bytes(length: number): Uint8Array {
    const seed = new Uint8Array(32);
    const view = new DataView(seed.buffer);
    view.setUint32(0, this.seed);
    view.setUint32(4, this.counter);
    this.counter += 1;
    return sodium().randombytes_buf_deterministic(length, seed);
  }

  uuid(): string {
    this.counter += 1;
    return `seeded-${this.seed}-${this.counter}`;
  }
}

/** A small deterministic generator for test choices (mulberry32). */
export function seededChoices(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
