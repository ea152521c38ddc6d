// Small rules of direct conversations: presence colours, the user search, what a message shows,
// and which shown messages may be kept in the device's cache.
import { resolveDisplayText, type StateLookup, type TextState } from '../crypto/display';
import type { AttachmentState } from '../chat/attachments';
import { isCacheableText } from '../chat/cacheWriteBack';
import type { ConversationCacheInput } from '../chat/messageCache';
import type { UserSummary } from './types';
import type { DirectMessage } from '../core/records';

export interface PresenceStyle {
  colour: string;
  glow: string | null;
}

const PRESENCE: Record<string, string> = {
  online: '#00ff00',
  idle: '#ffaa00',
  busy: '#ff0000',
  away: '#ff6600',
  invisible: '#666666',
};

export function presenceStyle(status: string | null | undefined): PresenceStyle {
  const colour = status ? PRESENCE[status] : undefined;
  return colour ? { colour, glow: `0 0 8px ${colour}` } : { colour: '#444444', glow: null };
}

/** Everyone but oneself whose username contains the trimmed search, ignoring case. */
export function matchingUsers(users: readonly UserSummary[], search: string, ownId: string): UserSummary[] {
  const needle = search.trim().toLowerCase();
  return users.filter((user) => String(user.id) !== ownId && user.username.toLowerCase().includes(needle));
}

export interface ShownDirectMessage {
  id: string;
  record: DirectMessage;
  text: string;
  attachment: AttachmentState | null;
}

export interface DisplayKeys {
  deviceId: string | null;
  privateKey: string | null;
  partnerPublicKey: string | null;
}

export function showDirectMessages(
  records: readonly DirectMessage[],
  textStates: StateLookup<TextState>,
  attachmentStates: ReadonlyMap<string, AttachmentState>,
  keys: DisplayKeys,
): ShownDirectMessage[] {
  const options = {
    kind: 'direct' as const,
    ownDeviceId: keys.deviceId,
    ownPrivateKey: keys.privateKey,
    legacyPartnerPublicKey: keys.partnerPublicKey,
  };
  return records.map((record) => ({
    id: record.id,
    record,
    text: resolveDisplayText(record, textStates, options),
    attachment: attachmentStates.get(record.id) ?? null,
  }));
}

/** The shown messages whose text is real (never a placeholder), as cache rows. */
export function conversationCacheRows(
  conversationId: string,
  shown: readonly ShownDirectMessage[],
): ConversationCacheInput[] {
  return shown
    .filter((message) => isCacheableText(message.text))
    .map(({ record, text }) => ({
      id: record.id,
      conversation_id: conversationId,
      user_id: record.user_id,
      username: record.username,
      content: text,
      created_at: record.created_at,
      is_edited: !!record.is_edited,
    }));
}

/** A header line stands above the first message and above one by another author. */
export function startsDirectGroup(list: readonly ShownDirectMessage[], index: number): boolean {
  return index === 0 || list[index - 1].record.user_id !== list[index].record.user_id;
}
