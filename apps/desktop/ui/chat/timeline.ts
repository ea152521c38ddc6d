// The timeline as immutable lists: records are matched by id only and keep their arrival order
// (older pages before, new messages after), never sorted by time.
import type { ChannelMessage } from '../core/records';

export function appendUnique<T extends { id: string }>(list: readonly T[], record: T): T[] | null {
  return list.some((existing) => existing.id === record.id) ? null : [...list, record];
}

/** Puts an older page before the list, dropping records already present; null when none is new. */
export function prependOlder<T extends { id: string }>(list: readonly T[], older: readonly T[]): T[] | null {
  const present = new Set(list.map((record) => record.id));
  const fresh = older.filter((record) => !present.has(record.id));
  return fresh.length === 0 ? null : [...fresh, ...list];
}

export interface NewestPageMerge<T> {
  list: T[];
  /** The page did not reach what was shown (a longer absence): it replaced the list. */
  replaced: boolean;
}

/**
 * The newest page fetched after the connection was down, merged into what is shown. The page is
 * the truth for the stretch it covers: records in it are taken as the server has them now (in its
 * order), new ones join, and shown records of that stretch it no longer holds were deleted. Older
 * records stay as they are. Records that arrived live after the fetch began (after the last one
 * in `known`) stay after the page. When a full page reaches none of the known records, a gap
 * would follow: the page replaces them and the older ones are paged in again.
 */
export function mergeNewestPage<T extends { id: string }>(
  shown: readonly T[],
  page: readonly T[],
  known: ReadonlySet<string>,
  pageIsWholeHistory: boolean,
): NewestPageMerge<T> {
  const inPage = new Set(page.map((record) => record.id));
  const firstCovered = pageIsWholeHistory
    ? 0
    : shown.findIndex((record) => known.has(record.id) && inPage.has(record.id));
  const replaced = firstCovered < 0;
  const older = replaced ? [] : shown.slice(0, firstCovered).filter((record) => !inPage.has(record.id));
  let lastKnown = -1;
  shown.forEach((record, index) => {
    if (known.has(record.id)) lastKnown = index;
  });
  const arrivedSince = shown.slice(lastKnown + 1).filter((record) => !inPage.has(record.id));
  return { list: [...older, ...page, ...arrivedSince], replaced };
}

export function mergeById<T extends { id: string }>(list: readonly T[], id: string, fields: Partial<T>): T[] {
  const index = list.findIndex((record) => record.id === id);
  if (index < 0) return list as T[];
  const next = list.slice();
  next[index] = { ...list[index], ...fields };
  return next;
}

export function removeById<T extends { id: string }>(list: readonly T[], id: string): T[] {
  return list.some((record) => record.id === id) ? list.filter((record) => record.id !== id) : (list as T[]);
}

export interface Lists {
  timeline: ChannelMessage[];
  /** Null while the pinned list is not loaded. */
  pinned: ChannelMessage[] | null;
}

/** A local patch after an action: an unpin leaves the pinned list, anything else merges into it. */
export function patchMessage(lists: Lists, id: string, fields: Partial<ChannelMessage>): Lists {
  const timeline = mergeById(lists.timeline, id, fields);
  if (!lists.pinned) return { timeline, pinned: null };
  const pinned = fields.is_pinned === false ? removeById(lists.pinned, id) : mergeById(lists.pinned, id, fields);
  return { timeline, pinned };
}

/** A `message_updated` from the gateway; also tells whether the pinned list must be fetched again. */
export function applyMessageUpdate(
  lists: Lists,
  payload: Partial<ChannelMessage> & { id: string },
): Lists & { reloadPinned: boolean } {
  const timeline = mergeById(lists.timeline, payload.id, payload);
  const { pinned } = lists;
  if (!pinned) return { timeline, pinned, reloadPinned: false };
  if (payload.is_pinned === false) return { timeline, pinned: removeById(pinned, payload.id), reloadPinned: false };
  if (payload.is_pinned === true && !pinned.some((record) => record.id === payload.id)) {
    return { timeline, pinned, reloadPinned: true };
  }
  return { timeline, pinned: mergeById(pinned, payload.id, payload), reloadPinned: false };
}

/** A message starts a group after a different author or after a hidden message. */
export function startsGroup(list: readonly ChannelMessage[], index: number): boolean {
  if (index === 0) return true;
  const previous = list[index - 1];
  return previous.user_id !== list[index].user_id || previous.is_hidden === true;
}

/** The next state of one emoji's reaction for the current user: remove when already there. */
export function reactionToggle(message: ChannelMessage, emoji: string, userId: string): 'add' | 'remove' {
  const entry = (message.reactions ?? []).find((reaction) => reaction.emoji === emoji);
  return entry?.user_ids.includes(userId) ? 'remove' : 'add';
}
