// What the channel views draw from the message records the server sends.
import type { ChannelMessage } from '../core/records';

/** A record as shown: content resolved, attachment address local, and the revealed-copy flag. */
export interface PreparedMessage extends ChannelMessage {
  content: string;
  revealed_fallback: boolean;
}

/** A server member as the chat view uses it (mentions and typing names). */
export interface ChatMember {
  id: string;
  username: string;
  nickname?: string | null;
}

export const displayName = (message: { nickname?: string | null; username: string }): string =>
  message.nickname || message.username;
