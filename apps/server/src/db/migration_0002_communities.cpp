// Servers (communities) with members, roles, channels and overwrites, invites, bans, the audit
// log and emojis; channel and direct messages with their per-device entries; voice rosters.
namespace tesmora {

// Declared extern for the same reason as the accounts step: a namespace-scope const needs it for
// external linkage.
extern const char* const migration_0002_communities;
// The communities and messages step. servers.owner_id has no ON DELETE action, so deleting a user
// who still owns a server fails while foreign keys are on. member_roles references the membership
// row, so leaving a server drops the member's roles, while member_overwrites references only the
// user. The CHECK on messages requires exactly one of channel_id and conversation_id.
// AUTOINCREMENT keeps seq from being reused after deletes, so comparisons against last_read_seq
// hold. The UNIQUE pair_key allows one conversation per pair of users, and voice_participants,
// keyed by user_id, holds one seat per user.
const char* const migration_0002_communities = R"sql(
CREATE TABLE servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    icon_url TEXT,
    owner_id TEXT NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL
);

CREATE TABLE server_members (
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL DEFAULT 'member' CHECK (role IN ('member', 'moderator', 'admin', 'owner')),
    nickname TEXT,
    joined_at TEXT NOT NULL,
    PRIMARY KEY (server_id, user_id)
);
CREATE INDEX server_members_by_user ON server_members(user_id);

CREATE TABLE roles (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '',
    permissions TEXT NOT NULL DEFAULT '[]',  -- JSON array of permission identifiers
    position INTEGER NOT NULL,               -- higher outranks lower; the default role is 0
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE INDEX roles_by_server ON roles(server_id);

CREATE TABLE member_roles (
    server_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    PRIMARY KEY (role_id, user_id),
    FOREIGN KEY (server_id, user_id) REFERENCES server_members(server_id, user_id) ON DELETE CASCADE
);
CREATE INDEX member_roles_by_member ON member_roles(server_id, user_id);

CREATE TABLE channels (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    channel_type TEXT NOT NULL CHECK (channel_type IN ('text', 'voice')),
    position INTEGER NOT NULL,
    slowmode_seconds INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE INDEX channels_by_server ON channels(server_id, position);

CREATE TABLE role_overwrites (
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    allow TEXT NOT NULL DEFAULT '[]',
    deny TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (channel_id, role_id)
);

-- Kept when the member leaves, so a rejoining member finds the same restrictions.
CREATE TABLE member_overwrites (
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    allow TEXT NOT NULL DEFAULT '[]',
    deny TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (channel_id, user_id)
);

CREATE TABLE invites (
    code TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    max_uses INTEGER,                        -- NULL: unlimited
    uses INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER,                      -- unix seconds; NULL: never
    created_at TEXT NOT NULL
);
CREATE INDEX invites_by_server ON invites(server_id);

CREATE TABLE bans (
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    reason TEXT,
    banned_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (server_id, user_id)
);

CREATE TABLE audit_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    action TEXT NOT NULL,
    actor_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    target_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    target_channel_name TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',     -- JSON object
    reason TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX audit_log_by_server ON audit_log(server_id, seq);

CREATE TABLE emojis (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    UNIQUE (server_id, name)
);

CREATE TABLE conversations (
    id TEXT PRIMARY KEY,
    pair_key TEXT NOT NULL UNIQUE,           -- the two user ids, sorted, joined by a space
    created_at TEXT NOT NULL,
    last_message_seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE conversation_members (
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    last_read_seq INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (conversation_id, user_id)
);
CREATE INDEX conversation_members_by_user ON conversation_members(user_id);

-- Channel and direct messages. `seq` orders them; `id` is what clients see.
CREATE TABLE messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    channel_id TEXT REFERENCES channels(id) ON DELETE CASCADE,
    conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
    user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    content TEXT,                            -- plaintext of unencrypted records only
    nonce TEXT,
    is_encrypted INTEGER NOT NULL DEFAULT 0,
    sender_device_id TEXT,
    sender_public_key TEXT,                  -- the sending device's identity key at send time
    attachment_url TEXT,
    attachment_filename TEXT,
    attachment_size INTEGER,
    attachment_mime_type TEXT,
    attachment_nonce TEXT,
    attachment_bytes INTEGER NOT NULL DEFAULT 0,  -- stored size, counted against the quota
    attachment_evicted INTEGER NOT NULL DEFAULT 0,
    mentioned_user_ids TEXT NOT NULL DEFAULT '[]',
    is_pinned INTEGER NOT NULL DEFAULT 0,
    pin_plaintext_content TEXT,
    is_locked INTEGER NOT NULL DEFAULT 0,
    is_edited INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    created_unix INTEGER NOT NULL,
    updated_at TEXT,
    CHECK ((channel_id IS NULL) <> (conversation_id IS NULL))
);
CREATE INDEX messages_by_channel ON messages(channel_id, seq);
CREATE INDEX messages_by_conversation ON messages(conversation_id, seq);
CREATE INDEX messages_by_attachment ON messages(attachment_url) WHERE attachment_url IS NOT NULL;

CREATE TABLE message_recipients (
    message_seq INTEGER NOT NULL REFERENCES messages(seq) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    ciphertext TEXT NOT NULL,
    nonce TEXT NOT NULL,
    ratchet_header_json TEXT,
    attachment_key_ciphertext TEXT,
    attachment_key_nonce TEXT,
    attachment_key_ratchet_header_json TEXT,
    PRIMARY KEY (message_seq, device_id)
);

CREATE TABLE message_reactions (
    message_seq INTEGER NOT NULL REFERENCES messages(seq) ON DELETE CASCADE,
    emoji TEXT NOT NULL,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    PRIMARY KEY (message_seq, emoji, user_id)
);

CREATE TABLE hidden_messages (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    message_seq INTEGER NOT NULL REFERENCES messages(seq) ON DELETE CASCADE,
    PRIMARY KEY (user_id, message_seq)
);
CREATE INDEX hidden_messages_by_message ON hidden_messages(message_seq);

-- How far each member has read a channel: the highest `seq` delivered to one of their devices.
CREATE TABLE channel_reads (
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    last_read_seq INTEGER NOT NULL,
    PRIMARY KEY (channel_id, user_id)
);

-- Last send per member and channel, for slowmode (deleting a message does not reset it).
CREATE TABLE slowmode_marks (
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    sent_unix INTEGER NOT NULL,
    PRIMARY KEY (channel_id, user_id)
);

-- Who is in which voice channel; a user is in at most one. A seat lasts while the user has a
-- gateway socket open, so only seats taken since this server process started (`run_id`) count.
CREATE TABLE voice_participants (
    user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    muted INTEGER NOT NULL DEFAULT 0,
    joined_seq INTEGER NOT NULL,
    run_id TEXT NOT NULL
);
CREATE INDEX voice_participants_by_channel ON voice_participants(channel_id, joined_seq);
)sql";

}  // namespace tesmora
