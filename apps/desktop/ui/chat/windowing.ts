// Which slice of a long list to draw: per-item heights (measured once drawn, estimated before),
// their running offsets, and the range that covers the viewport plus a margin. Only that range is
// in the document, so thousands of messages cost no more DOM work than a screenful.

export interface RenderRange {
  start: number;
  /** One past the last index to draw. */
  end: number;
  /** Space taken by the undrawn items before and after the range. */
  padTop: number;
  padBottom: number;
}

export class HeightIndex {
  private heights: number[] = [];
  private offsets: number[] = [0];
  private dirtyFrom = 0;

  /** Replaces the list's heights (keyed items keep their measured heights in the caller). */
  reset(heights: number[]): void {
    this.heights = heights;
    this.offsets.length = heights.length + 1;
    this.dirtyFrom = 0;
  }

  get count(): number {
    return this.heights.length;
  }

  /** Records a measured height; false when it did not change. */
  set(index: number, height: number): boolean {
    if (index < 0 || index >= this.heights.length || this.heights[index] === height) return false;
    this.heights[index] = height;
    this.dirtyFrom = Math.min(this.dirtyFrom, index);
    return true;
  }

  private settle(): void {
    for (let i = this.dirtyFrom; i < this.heights.length; i += 1)
      this.offsets[i + 1] = this.offsets[i] + this.heights[i];
    this.dirtyFrom = this.heights.length;
  }

  /** Distance from the list's top to item `index` (or to the end, for `count`). */
  offsetOf(index: number): number {
    this.settle();
    return this.offsets[Math.max(0, Math.min(index, this.heights.length))];
  }

  heightOf(index: number): number {
    return this.heights[index] ?? 0;
  }

  get total(): number {
    return this.offsetOf(this.heights.length);
  }

  /** The index of the item that covers `position` (clamped to the list). */
  indexAt(position: number): number {
    this.settle();
    let low = 0;
    let high = this.heights.length - 1;
    if (high < 0) return 0;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (this.offsets[middle] <= position) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  /** The items intersecting [top − margin, top + viewport + margin]. */
  range(top: number, viewport: number, margin: number): RenderRange {
    const count = this.heights.length;
    if (count === 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
    const start = this.indexAt(Math.max(0, top - margin));
    const end = Math.min(count, this.indexAt(top + viewport + margin) + 1);
    return { start, end, padTop: this.offsetOf(start), padBottom: this.total - this.offsetOf(end) };
  }
}
