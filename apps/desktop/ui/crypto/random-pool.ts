// Random bytes drawn from the platform's generator in blocks and handed out in slices: one call
// into the generator costs more than the 24-byte nonce it would yield. Every slice is zeroed in
// the block the moment it is handed out, so the same bytes never go out twice and no key that was
// handed out lingers here. The block lives only in this page's memory and is never stored: a
// reload or a second window starts from fresh bytes of the platform.

/** Fills the whole array with fresh random bytes. */
export type FillRandom = (into: Uint8Array) => void;

export class RandomPool {
  private readonly block: Uint8Array;
  /** Where the bytes not yet handed out begin; the block's length when it is spent. */
  private offset: number;

  constructor(
    private readonly fill: FillRandom,
    size: number,
  ) {
    this.block = new Uint8Array(size);
    this.offset = size;
  }

  /** `length` bytes never handed out before; a draw over a quarter of the block bypasses it. */
  take(length: number): Uint8Array {
    if (length > this.block.length / 4) {
      const out = new Uint8Array(length);
      this.fill(out);
      return out;
    }
    if (this.offset + length > this.block.length) {
      this.fill(this.block);
      this.offset = 0;
    }
    const end = this.offset + length;
    const out = this.block.slice(this.offset, end);
    this.block.fill(0, this.offset, end);
    this.offset = end;
    return out;
  }

  /** Zeroes the bytes not yet handed out; the next draw refills the block from the platform. */
  wipe(): void {
    this.block.fill(0);
    this.offset = this.block.length;
  }
}
