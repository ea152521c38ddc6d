// Pure rules of the server rail and channel sidebar: texts, the slowmode dialog's input, and how
// the channel list follows gateway events.
import type { ChannelRecord } from '../core/records';

export interface ServerRecord {
  id: string;
  name: string;
  icon_url?: string | null;
}

export interface InvitePreview {
  code: string;
  server_name: string;
  member_count: number;
  already_member?: boolean;
}

export const SLOWMODE_MAX_SECONDS = 21_600;
export const SLOWMODE_PRESETS: readonly { label: string; seconds: number }[] = [
  { label: 'Off', seconds: 0 },
  { label: '15s', seconds: 15 },
  { label: '30s', seconds: 30 },
];

export function memberCountText(count: number): string {
  return `${count} member${count === 1 ? '' : 's'}`;
}

/** The rail button's label when a server has no icon: its first character, upper-cased. */
export function serverInitial(name: string): string {
  const first = Array.from(name)[0];
  return first ? first.toUpperCase() : '?';
}

/** The seconds a custom entry chooses: its integer part; empty or unparsable keeps the current choice. */
export function slowmodeFromInput(text: string, current: number): number {
  if (text.trim() === '') return current;
  const value = Number.parseFloat(text);
  return Number.isFinite(value) ? Math.trunc(value) : current;
}

/** The error for an unacceptable choice, or null. */
export function slowmodeError(seconds: number): string | null {
  return Number.isInteger(seconds) && seconds >= 0 && seconds <= SLOWMODE_MAX_SECONDS
    ? null
    : `Must be between 0 and ${SLOWMODE_MAX_SECONDS} seconds.`;
}

export function slowmodeTooltip(seconds: number | undefined): string {
  return seconds ? `Slowmode: ${seconds}s` : 'Slowmode';
}

/** Appends a channel unless one with its id is listed (REST answer and gateway event may both come). */
export function addChannel(list: readonly ChannelRecord[], channel: ChannelRecord): ChannelRecord[] {
  return list.some((existing) => existing.id === channel.id) ? (list as ChannelRecord[]) : [...list, channel];
}

export function updateChannel(
  list: readonly ChannelRecord[],
  fields: Partial<ChannelRecord> & { id: string },
): ChannelRecord[] {
  return list.map((channel) => (channel.id === fields.id ? { ...channel, ...fields } : channel));
}

export function removeChannel(list: readonly ChannelRecord[], id: string): ChannelRecord[] {
  return list.filter((channel) => channel.id !== id);
}

export function setUnread(list: readonly ChannelRecord[], id: string, unread: boolean): ChannelRecord[] {
  return list.map((channel) =>
    channel.id === id && (channel.has_unread ?? false) !== unread ? { ...channel, has_unread: unread } : channel,
  );
}

export interface NewMessageEvent {
  channel_id?: string;
  user_id?: string;
}

/** A message elsewhere, from someone else, marks its channel unread. */
export function marksUnread(event: NewMessageEvent, activeChannel: string | null, currentUserId: string): boolean {
  return !!event.channel_id && event.channel_id !== activeChannel && event.user_id !== currentUserId;
}
