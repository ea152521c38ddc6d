// The channel message record as the server sends it, and what the views draw.
import type { EncryptedMessage } from '../crypto/display';

export interface Reaction {
  emoji: string;
  count: number;
  user_ids: string[];
}

export interface ChannelMessage extends EncryptedMessage {
  id: string;
  channel_id: string;
  user_id: string;
  username: string;
  nickname?: string | null;
  avatar_url?: string | null;
  patron_tier?: string | null;
  content?: string | null;
  created_at: string;
  updated_at?: string | null;
  is_edited?: boolean;
  is_encrypted?: boolean;
  recipients?: unknown;
  attachment_url?: string | null;
  attachment_filename?: string | null;
  attachment_size?: number | null;
  attachment_mime_type?: string | null;
  attachment_nonce?: string | null;
  attachment_evicted?: boolean;
  reactions?: Reaction[];
  mentioned_user_ids?: string[];
  is_pinned?: boolean;
  pin_plaintext_content?: string | null;
  is_locked?: boolean;
  is_hidden?: boolean;
  /** Local only: the record came from the device's cache (its text is the cached plaintext). */
  from_cache?: boolean;
}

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
