// The records of direct conversations as the server sends them.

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

/** One user of the directory the "new message" dialog searches. */
export interface UserSummary {
  id: string;
  username: string;
  avatar_url?: string | null;
  status?: string;
}
