// One scrolling history of messages (a channel's or a conversation's): the cached page first, then
// the server's newest page, older pages in front with the reading position kept, and live records
// appended once, and after an outage the newest page merged into what is shown. Every answer for a
// scope the view has left is dropped.
import { PAGE_SIZE } from './constants';
import type { Scroller } from './ports';
import { appendUnique, mergeNewestPage, prependOlder, removeById } from './timeline';

export interface PageSource<T> {
  /** The device's cached records of the scope, oldest first, already shaped for display. */
  readCache(scopeId: string): Promise<T[]>;
  /** A page of at most `limit` records, oldest first, ending before `before` when given. */
  fetchPage(scopeId: string, options: { limit: number; before?: string; deviceId: string | null }): Promise<T[]>;
}

export type LoadOutcome = { status: 'loaded' } | { status: 'stale' } | { status: 'failed'; error: unknown };

export class TimelineStore<T extends { id: string }> {
  #records = $state.raw<T[]>([]);
  #loading = $state(true);
  #hasMore = $state(false);
  #loadingOlder = $state(false);
  #scopeId = '';
  /** Bumped whenever another scope opens: answers for an older number are dropped. */
  #seq = 0;
  /** Bumped by every load of the newest page: only the latest one's answer counts. */
  #run = 0;

  scroller: Scroller | null = null;

  constructor(
    private readonly source: PageSource<T>,
    private readonly ownDeviceId: () => Promise<string>,
  ) {}

  get records(): readonly T[] {
    return this.#records;
  }
  get loading(): boolean {
    return this.#loading;
  }
  get hasMore(): boolean {
    return this.#hasMore;
  }
  get loadingOlder(): boolean {
    return this.#loadingOlder;
  }
  get scopeId(): string {
    return this.#scopeId;
  }

  /** Empties the timeline for another scope; later answers for the previous one are dropped. */
  open(scopeId: string): void {
    this.#seq += 1;
    this.#scopeId = scopeId;
    this.#records = [];
    this.#loadingOlder = false;
  }

  /** A token that stays valid while the same scope is open. */
  ticket(): () => boolean {
    const seq = this.#seq;
    return () => seq === this.#seq;
  }

  /** The cached page when nothing is shown yet, then the server's newest page. */
  async load(): Promise<LoadOutcome> {
    const open = this.ticket();
    const run = ++this.#run;
    const current = () => open() && run === this.#run;
    const scopeId = this.#scopeId;
    this.#loading = true;
    this.#hasMore = false;
    try {
      const cached = await this.source.readCache(scopeId);
      if (!current()) return { status: 'stale' };
      if (cached.length > 0 && this.#records.length === 0) {
        this.#records = cached;
        this.scroller?.toEnd();
      }
      const deviceId = await this.ownDeviceId();
      const page = await this.source.fetchPage(scopeId, { limit: PAGE_SIZE, deviceId });
      if (!current()) return { status: 'stale' };
      this.#records = page;
      this.#hasMore = page.length === PAGE_SIZE;
      this.#loading = false;
      this.scroller?.toEnd();
      return { status: 'loaded' };
    } catch (error) {
      return current() ? { status: 'failed', error } : { status: 'stale' };
    } finally {
      if (current()) this.#loading = false;
    }
  }

  /**
   * After the connection was down: the newest page merged into what is shown (see
   * `mergeNewestPage`), the reader kept in place unless they followed the end. A load under way
   * meanwhile wins.
   */
  async loadNewest(deviceId: string | null): Promise<LoadOutcome> {
    const current = this.ticket();
    // eslint-disable-next-line svelte/prefer-svelte-reactivity -- a lookup, never shown
    const known = new Set(this.#records.map((record) => record.id));
    try {
      const page = await this.source.fetchPage(this.#scopeId, { limit: PAGE_SIZE, deviceId });
      if (!current() || this.#loading) return { status: 'stale' };
      const whole = page.length < PAGE_SIZE;
      const merged = mergeNewestPage(this.#records, page, known, whole);
      const follow = this.scroller?.nearBottom() ?? true;
      this.#records = merged.list;
      if (merged.replaced || whole) this.#hasMore = !whole;
      if (follow || merged.replaced) this.scroller?.toEnd();
      return { status: 'loaded' };
    } catch (error) {
      return current() ? { status: 'failed', error } : { status: 'stale' };
    }
  }

  /**
   * Fetches the page before the oldest record, or with `untilBeginning` every older page in turn,
   * and puts what came in front in one step (one redraw, however many pages). `onPage` sees each
   * page as it arrives, so work on it overlaps the next fetch. True when it added anything.
   */
  async loadOlder(
    deviceId: string | null,
    { untilBeginning = false, onPage }: { untilBeginning?: boolean; onPage?: (page: readonly T[]) => void } = {},
  ): Promise<boolean> {
    if (this.#loading || this.#loadingOlder || !this.#hasMore || this.#records.length === 0) return false;
    const current = this.ticket();
    const oldest = this.#records[0].id;
    this.#loadingOlder = true;
    const pages: T[][] = [];
    let more = true;
    const fetchBefore = (before: string) => {
      const request = this.source.fetchPage(this.#scopeId, { limit: PAGE_SIZE, before, deviceId });
      // A page fetched ahead may fail after the walk has ended for another reason.
      request.catch(() => undefined);
      return request;
    };
    try {
      try {
        let next = fetchBefore(oldest);
        do {
          const page = await next;
          if (!current()) return false;
          more = page.length === PAGE_SIZE;
          if (page.length === 0) break;
          pages.push(page);
          // The next page is on its way while this one is worked on.
          if (untilBeginning && more) next = fetchBefore(page[0].id);
          onPage?.(page);
        } while (untilBeginning && more);
      } catch (error) {
        console.warn('Failed to load older messages:', error);
        if (pages.length === 0) return false;
      }
      // The list was replaced meanwhile (a reload): these pages no longer join it.
      if (this.#records[0]?.id !== oldest) return false;
      this.#hasMore = more;
      const next = prependOlder(this.#records, pages.reverse().flat());
      if (!next) return false;
      const apply = () => (this.#records = next);
      if (this.scroller) await this.scroller.keepPosition(apply);
      else apply();
      return true;
    } finally {
      if (current()) this.#loadingOlder = false;
    }
  }

  /** A record from the gateway: appended unless already shown; follows a reader at the end. */
  receive(record: T): boolean {
    const next = appendUnique(this.#records, record);
    if (!next) return false;
    const follow = this.scroller?.nearBottom() ?? true;
    this.#records = next;
    if (follow) this.scroller?.toEnd();
    return true;
  }

  /** The answer to an own send: appended unless the gateway brought it first; always scrolls. */
  addOwn(record: T): void {
    const next = appendUnique(this.#records, record);
    if (next) this.#records = next;
    this.scroller?.toEnd();
  }

  /** Replaces the records through a pure change (patches, merges). */
  update(change: (records: T[]) => T[]): void {
    this.#records = change(this.#records);
  }

  remove(id: string): void {
    this.#records = removeById(this.#records, id);
  }
}
