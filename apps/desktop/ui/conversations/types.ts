// The records of direct conversations as the server sends them.
import type { EncryptedMessage } from '../crypto/display';

// A type (not an interface) so that it passes where the shell accepts any record with extra fields.
export type ConversationRecord = {
  id: string;
  participant_id: string;
  participant_username: string | null;
  participant_public_key?: string | null;
  participant_avatar_url?: string | null;
  participant_status?: string;
  participant_patron_tier?: string | null;
  participant_badge_emblem?: string | null;
  participant_is_site_owner?: boolean;
  participant_has_beta_badge?: boolean;
  has_unread?: boolean;
};

export interface DirectMessage extends EncryptedMessage {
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

/** One user of the directory the "new message" dialog searches. */
export interface UserSummary {
  id: string;
  username: string;
  avatar_url?: string | null;
  status?: string;
}
