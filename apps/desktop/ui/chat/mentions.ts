// Mentions: "@" followed by ASCII letters, digits or underscores, not itself preceded by one of
// those characters. Which names count is decided by the server's member list.

const MENTION = /(?<![A-Za-z0-9_])@([A-Za-z0-9_]+)/g;

export interface MemberName {
  id: string;
  username: string;
}

/** The distinct ids of the members mentioned in a text, in order of first mention. */
export function mentionedUserIds(text: string, members: readonly MemberName[]): string[] {
  const byName = new Map<string, string>();
  for (const member of members) {
    const key = member.username.toLowerCase();
    if (!byName.has(key)) byName.set(key, member.id);
  }
  const ids: string[] = [];
  for (const match of text.matchAll(MENTION)) {
    const id = byName.get(match[1].toLowerCase());
    if (id !== undefined && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

export interface TextSegment {
  text: string;
  mention: boolean;
}

/** Splits a text into plain runs and the mentions of the given names (compared ignoring case). */
export function splitMentions(text: string, names: readonly string[]): TextSegment[] {
  if (names.length === 0) return text ? [{ text, mention: false }] : [];
  const wanted = new Set(names.map((name) => name.toLowerCase()));
  const segments: TextSegment[] = [];
  let plainStart = 0;
  for (const match of text.matchAll(MENTION)) {
    if (!wanted.has(match[1].toLowerCase())) continue;
    const start = match.index;
    if (start > plainStart) segments.push({ text: text.slice(plainStart, start), mention: false });
    segments.push({ text: match[0], mention: true });
    plainStart = start + match[0].length;
  }
  if (plainStart < text.length) segments.push({ text: text.slice(plainStart), mention: false });
  return segments;
}
