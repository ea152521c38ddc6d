// @vitest-environment jsdom
// The pool of platform random bytes: no byte is ever handed out twice, not within one page, not
// by a page after a reload and not by a second window, and what it holds ahead can be wiped.
import { webcrypto } from 'node:crypto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RandomPool } from './random-pool';

const BLOCK = 256;

/** A pool over the real generator that also records every block it drew, in order. */
function recordingPool() {
  const drawn: Uint8Array[] = [];
  const blocks: Uint8Array[] = [];
  const pool = new RandomPool((into) => {
    webcrypto.getRandomValues(into);
    drawn.push(into.slice());
    blocks.push(into);
  }, BLOCK);
  return { pool, drawn, blocks };
}

function hex(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString('hex');
}

/**
 * Finds each handed-out slice in the drawn stream, each strictly after the one before: when all
 * are found, every handed-out byte came from its own place in what the platform gave.
 */
function placeInOrder(stream: Uint8Array, slices: Uint8Array[]): boolean {
  const text = hex(stream);
  let from = 0;
  for (const slice of slices) {
    let at = text.indexOf(hex(slice), from);
    while (at !== -1 && at % 2 !== 0) at = text.indexOf(hex(slice), at + 1);
    if (at === -1) return false;
    from = at + 2 * slice.length;
  }
  return true;
}

function concat(parts: Uint8Array[]): Uint8Array {
  return Uint8Array.from(parts.flatMap((part) => [...part]));
}

afterEach(() => {
  vi.restoreAllMocks();
  vi.resetModules();
});

describe('RandomPool', () => {
  it('hands out every drawn byte at most once, in order, across refills and sizes', () => {
    const { pool, drawn } = recordingPool();
    const sizes = [24, 32, 24, 16, 1, 0, 63, 24, 32, 64, 24];
    const handedOut: Uint8Array[] = [];
    for (let round = 0; round < 40; round += 1) {
      for (const size of sizes) {
        const slice = pool.take(size);
        expect(slice.length).toBe(size);
        handedOut.push(slice.slice());
        // Wiping what was handed out must not change anything handed out later.
        slice.fill(0);
      }
    }
    expect(drawn.length).toBeGreaterThan(10);
    expect(placeInOrder(concat(drawn), handedOut)).toBe(true);
  });

  it('zeroes each slice in its block as it goes out, and all it holds ahead when wiped', () => {
    const { pool, blocks } = recordingPool();
    const first = pool.take(24);
    expect(first.some((byte) => byte !== 0)).toBe(true);
    expect(blocks[0].subarray(0, 24).every((byte) => byte === 0)).toBe(true);
    expect(blocks[0].subarray(24).some((byte) => byte !== 0)).toBe(true);

    pool.wipe();
    expect(blocks[0].every((byte) => byte === 0)).toBe(true);
    pool.take(24);
    expect(blocks.length).toBe(2);
  });

  it('serves a draw of over a quarter of the block straight from the platform', () => {
    const { pool, drawn } = recordingPool();
    pool.take(24);
    const large = pool.take(BLOCK / 4 + 1);
    expect(drawn.map((block) => block.length)).toEqual([BLOCK, BLOCK / 4 + 1]);
    expect(hex(large)).toBe(hex(drawn[1]));
    // The block's remaining bytes are still handed out next, not skipped or repeated.
    expect(hex(pool.take(8))).toBe(hex(drawn[0].subarray(24, 32)));
  });
});

describe('the platform pool of the encryption subsystem', () => {
  it('gives a reloaded page and a second window bytes of their own, never stored anywhere', async () => {
    const platformDraws = vi.spyOn(globalThis.crypto, 'getRandomValues');
    const first = await import('./random');
    vi.resetModules();
    const second = await import('./random');
    expect(second).not.toBe(first);

    const seen = new Set<string>();
    for (let i = 0; i < 500; i += 1) {
      for (const page of [first, second]) {
        const nonce = hex(page.randomBytes(24));
        expect(seen.has(nonce)).toBe(false);
        seen.add(nonce);
      }
    }
    // Each page filled its own blocks from the platform (500 nonces each is several blocks).
    expect(platformDraws.mock.calls.length).toBeGreaterThanOrEqual(2 * Math.ceil((500 * 24) / 4096));
    expect(localStorage.length).toBe(0);
    expect(sessionStorage.length).toBe(0);
  });

  it('draws afresh from the platform after a wipe', async () => {
    const random = await import('./random');
    random.randomBytes(24);
    const platformDraws = vi.spyOn(globalThis.crypto, 'getRandomValues');
    random.randomBytes(24);
    expect(platformDraws).not.toHaveBeenCalled();
    random.wipeRandomPool();
    random.randomBytes(24);
    expect(platformDraws).toHaveBeenCalledTimes(1);
  });
});
