// Accounts, sessions, two-factor, e-mail links, devices and their keys, backups, uploads.
namespace tesmora {

// A namespace-scope const has internal linkage in C++; the extern declaration before the
// definition gives it external linkage, so other translation units can refer to it by name.
extern const char* const migration_0001_accounts;
// The accounts schema step. Every foreign key to users cascades, except in uploads, whose user_id
// becomes NULL so the file record stays; devices cascade in turn to their one-time prekeys,
// ratchet backups and consumed skipped keys. These actions only fire on connections with
// foreign_keys on, which DatabasePool::open sets. Usernames are unique regardless of ASCII case
// through COLLATE NOCASE, while email is compared exactly, so its uniqueness depends on storing it
// trimmed and lower case. peer_device_id has no foreign key, so rows outlive the peer device.
// one_time_prekeys.id, an INTEGER PRIMARY KEY, is the rowid.
const char* const migration_0001_accounts = R"sql(
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    email TEXT NOT NULL UNIQUE,              -- trimmed, lower case
    password_hash TEXT NOT NULL,             -- Argon2id string
    email_verified INTEGER NOT NULL DEFAULT 0,
    is_site_owner INTEGER NOT NULL DEFAULT 0,
    avatar_url TEXT,
    badge_emblem TEXT,
    patron_tier TEXT NOT NULL DEFAULT 'free',
    has_beta_badge INTEGER NOT NULL DEFAULT 0,
    totp_secret TEXT,                        -- sealed with the server's storage key
    totp_pending_secret TEXT,                -- sealed; set between setup and enable
    totp_last_step INTEGER,                  -- last accepted time step, so a code works once
    created_at TEXT NOT NULL
);

CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    refresh_hash TEXT NOT NULL UNIQUE,       -- SHA-256 of the current refresh token
    created_at TEXT NOT NULL,
    refreshed_at INTEGER NOT NULL,           -- unix seconds of issue or last rotation
    revoked_at TEXT
);
CREATE INDEX sessions_by_user ON sessions(user_id);

CREATE TABLE pending_logins (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE backup_codes (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    code_hash TEXT NOT NULL,                 -- keyed hash of the normalised code
    PRIMARY KEY (user_id, code_hash)
);

CREATE TABLE email_tokens (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    purpose TEXT NOT NULL CHECK (purpose IN ('verify', 'reset')),
    email TEXT NOT NULL,                     -- the address the link was sent to
    expires_at INTEGER NOT NULL
);
CREATE INDEX email_tokens_by_user ON email_tokens(user_id, purpose);

CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    public_key TEXT NOT NULL,
    device_label TEXT NOT NULL,
    signing_public_key TEXT,
    signed_prekey_public_key TEXT,
    signed_prekey_signature TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX devices_by_user ON devices(user_id);

CREATE TABLE one_time_prekeys (
    id INTEGER PRIMARY KEY,
    device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    public_key TEXT NOT NULL,
    UNIQUE (device_id, public_key)
);

CREATE TABLE ratchet_backups (
    device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    peer_device_id TEXT NOT NULL,
    pickle_ciphertext TEXT NOT NULL,
    pickle_nonce TEXT NOT NULL,
    updated_at TEXT NOT NULL,                -- opaque version stamp, new on every write
    PRIMARY KEY (device_id, peer_device_id)
);

CREATE TABLE consumed_skipped_keys (
    device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    peer_device_id TEXT NOT NULL,
    dh_public_key TEXT NOT NULL,
    message_number INTEGER NOT NULL,
    PRIMARY KEY (device_id, peer_device_id, dh_public_key, message_number)
);

CREATE TABLE key_backups (
    user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    encrypted_blob TEXT NOT NULL,
    salt TEXT NOT NULL,
    kdf_params TEXT NOT NULL,                -- JSON object as validated on upload
    updated_at TEXT NOT NULL
);

CREATE TABLE uploads (
    name TEXT PRIMARY KEY,                   -- random; the file name under uploads/
    user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    size INTEGER NOT NULL,
    content_type TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)sql";

}  // namespace tesmora
