// The records the server sends both in answers and over the gateway: channels and the messages of
// channels and direct conversations. The encrypted fields are read by the display resolution in
// crypto/, which takes any record that has them.

export interface ChannelRecord {
  id: string;
  server_id?: string;
  name: string;
  channel_type: 'text' | 'voice' | string;
  slowmode_seconds?: number;
  has_unread?: boolean;
  [field: string]: unknown;
}

export interface Reaction {
  emoji: string;
  count: number;
  user_ids: string[];
}

export interface ChannelMessage {
  id: string;
  channel_id: string;
  user_id: string;
  username: string;
  nickname?: string | null;
  avatar_url?: string | null;
  patron_tier?: string | null;
  content?: string | null;
  nonce?: string | null;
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

export interface DirectMessage {
  id: string;
  conversation_id: string;
  user_id: string;
  username: string;
  content?: string | null;
  nonce?: string | null;
  created_at: string;
  is_edited?: boolean;
  is_encrypted?: boolean;
  attachment_url?: string | null;
  attachment_filename?: string | null;
  attachment_size?: number | null;
  attachment_mime_type?: string | null;
  attachment_nonce?: string | null;
  recipients?: unknown;
  /** Local only: the record came from the device's cache (its text is the cached plaintext). */
  from_cache?: boolean;
}
