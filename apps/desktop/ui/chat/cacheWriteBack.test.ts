// The cache write-back under a stream of changes: one replacement at a time, the newest rows of
// each scope written last, and changes that came while one ran folded into a single write.
import { describe, expect, it } from 'vitest';
import { CACHE_ROW_LIMIT } from './constants';
import { CacheWriteBack } from './cacheWriteBack';

interface Row {
  id: string;
}

const rows = (...ids: string[]): Row[] => ids.map((id) => ({ id }));

/** A replacement that waits until the test lets it end, recording what it was given. */
function heldReplacer() {
  const calls: { scopeId: string; ids: string[] }[] = [];
  const releases: (() => void)[] = [];
  let running = 0;
  let overlapped = false;
  const replace = (scopeId: string, list: Row[]) => {
    calls.push({ scopeId, ids: list.map((row) => row.id) });
    running += 1;
    if (running > 1) overlapped = true;
    return new Promise<void>((resolve) =>
      releases.push(() => {
        running -= 1;
        resolve();
      }),
    );
  };
  const releaseNext = async () => {
    releases.shift()?.();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { replace, calls, releaseNext, overlapped: () => overlapped };
}

describe('cache write-back', () => {
  it('folds the changes made while a replacement runs into one write of the newest rows', async () => {
    const held = heldReplacer();
    const writer = new CacheWriteBack<Row>(held.replace);
    writer.write('c1', rows('m1'));
    for (let n = 2; n <= 200; n += 1) writer.write('c1', rows(...Array.from({ length: n }, (_, i) => `m${i + 1}`)));
    writer.write('c2', rows('x1'));
    await held.releaseNext();
    await held.releaseNext();
    await held.releaseNext();
    expect(held.calls.map((call) => [call.scopeId, call.ids.length, call.ids.at(-1)])).toEqual([
      ['c1', 1, 'm1'],
      ['c1', CACHE_ROW_LIMIT, 'm200'],
      ['c2', 1, 'x1'],
    ]);
    expect(held.overlapped()).toBe(false);
  });

  it('skips rows already written, and keeps writing after a failed replacement', async () => {
    const calls: string[][] = [];
    let fail = true;
    const writer = new CacheWriteBack<Row>(async (_scope, list) => {
      calls.push(list.map((row) => row.id));
      if (fail) {
        fail = false;
        throw new Error('disk full');
      }
    });
    writer.write('c1', rows('a'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    writer.write('c1', rows('a'));
    writer.write('c1', rows('a', 'b'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls).toEqual([['a'], ['a', 'b']]);
  });
});
