import { describe, expect, it } from 'vitest';
import { HeightIndex } from './windowing';

describe('height index', () => {
  it('draws only the items around the viewport, with the rest as padding', () => {
    const index = new HeightIndex();
    index.reset(Array.from({ length: 5000 }, () => 40));
    expect(index.total).toBe(200_000);
    const range = index.range(100_000, 600, 200);
    expect(range).toEqual({ start: 2495, end: 2521, padTop: 99_800, padBottom: 200_000 - 2521 * 40 });
    expect(range.end - range.start).toBeLessThan(30);
  });

  it('moves the later offsets when an item is measured', () => {
    const index = new HeightIndex();
    index.reset([10, 10, 10, 10]);
    expect(index.set(1, 50)).toBe(true);
    expect(index.set(1, 50)).toBe(false);
    expect([index.offsetOf(2), index.total, index.indexAt(59), index.indexAt(60)]).toEqual([60, 80, 1, 2]);
  });

  it('handles an empty list and positions past either end', () => {
    const index = new HeightIndex();
    index.reset([]);
    expect(index.range(0, 500, 100)).toEqual({ start: 0, end: 0, padTop: 0, padBottom: 0 });
    index.reset([20, 20]);
    expect(index.range(-50, 10, 0)).toMatchObject({ start: 0, end: 1 });
    expect(index.range(1_000, 10, 0)).toMatchObject({ start: 1, end: 2, padBottom: 0 });
  });
});
