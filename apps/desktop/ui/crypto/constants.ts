// Fixed values of the end-to-end encryption protocol: key-derivation labels, sizes, limits, storage
// keys and request time-outs. Changing any of them breaks compatibility with other devices or with
// what this device stored earlier.

export const KEY_BYTES = 32;
export const NONCE_BYTES = 24;
export const SIGNATURE_BYTES = 64;
export const SIGNING_SECRET_KEY_BYTES = 64;
export const KEY_BACKUP_SALT_BYTES = 16;

/** Key-derivation labels (ASCII). */
export const LABEL_X3DH = 'TesmoraX3DH';
export const LABEL_RATCHET_ROOT = 'TesmoraRatchetRootKDF';
export const LABEL_PICKLE_KEY = 'TesmoraRatchetPickleKey';
export const LABEL_HISTORY_KEY = 'TesmoraMessageHistoryKey';
export const LABEL_CACHE_KEY = 'TesmoraMessageCacheKey';

/** Most message keys one received message may make us derive and store, per chain. */
export const MAX_SKIPPED_MESSAGE_KEYS = 1000;
/**
 * Most skipped message keys one session keeps in all; beyond it the oldest go first. Each new
 * ratchet key of a peer may add another thousand, so without this a peer could grow one session
 * past what local storage holds.
 */
export const MAX_STORED_SKIPPED_MESSAGE_KEYS = 2000;

export const SIGNED_PREKEY_LIFETIME_MS = 604_800_000;
export const RETIRED_SIGNED_PREKEYS_KEPT = 3;
export const ONE_TIME_PREKEY_LOW_WATER = 10;
export const ONE_TIME_PREKEYS_PER_REFILL = 20;
export const ONE_TIME_PREKEYS_KEPT = 200;
/**
 * How long a one-time prekey stays held after it opened the losing side of a mutual initiation:
 * the peer keeps sending on that session until it reads our answer, and those messages may
 * arrive late and in any order.
 */
export const HELD_ONE_TIME_PREKEY_LIFETIME_MS = 604_800_000;

export const KEY_BACKUP_KDF_ALGORITHM = 'argon2id13';
export const KEY_BACKUP_KDF_VERSION = 1;
/** libsodium's "moderate" Argon2id cost, written into every new backup record. */
export const KEY_BACKUP_OPSLIMIT = 3;
export const KEY_BACKUP_MEMLIMIT = 268_435_456;
export const RECOVERED_DEVICE_LABEL = 'Recovered device';
export const DEFAULT_DEVICE_LABEL_PLATFORM = 'Device';

export const SESSION_BACKUP_ATTEMPTS = 3;
export const RECOVERY_CHECK_ATTEMPTS = 3;
/** Attempt n of the recovery check is followed, on failure, by a pause of n × this. */
export const RECOVERY_CHECK_RETRY_STEP_MS = 1000;

export const SETUP_CLAIM_STALE_MS = 30_000;
export const SETUP_CLAIM_SETTLE_MS = 75;
export const SETUP_WAIT_LIMIT_MS = 30_000;
export const SETUP_WAIT_POLL_MS = 100;
export const SETUP_CLAIM_ATTEMPTS = 2;

export const TIMEOUT_CRYPTO_LIBRARY_MS = 8000;
export const TIMEOUT_REGISTRY_MS = 10_000;
export const TIMEOUT_RECOVERY_CHECK_AT_START_MS = 20_000;

/** Local storage keys. */
export const STORAGE_IDENTITY_PUBLIC_KEY = 'tesmora_e2ee_public_key';
export const STORAGE_IDENTITY_PRIVATE_KEY = 'tesmora_e2ee_private_key';
export const STORAGE_DEVICE_ID = 'tesmora_e2ee_device_id';
export const STORAGE_OWNER_USER_ID = 'tesmora_e2ee_owner_user_id';
export const STORAGE_SETUP_CLAIM = 'tesmora_e2ee_setup_claim';
export const STORAGE_PROBE = '__tesmora_storage_probe__';
export const STORAGE_SIGNING_PUBLIC_KEY = 'tesmora_ratchet_signing_public_key';
export const STORAGE_SIGNING_PRIVATE_KEY = 'tesmora_ratchet_signing_private_key';
export const STORAGE_SIGNED_PREKEY_PUBLIC_KEY = 'tesmora_ratchet_signed_prekey_public_key';
export const STORAGE_SIGNED_PREKEY_PRIVATE_KEY = 'tesmora_ratchet_signed_prekey_private_key';
export const STORAGE_SIGNED_PREKEY_CREATED_AT = 'tesmora_ratchet_signed_prekey_created_at';
export const STORAGE_RETIRED_SIGNED_PREKEYS = 'tesmora_ratchet_signed_prekey_retired';
export const STORAGE_ONE_TIME_PREKEYS = 'tesmora_ratchet_one_time_prekeys';
/** JSON array of {publicKey, privateKey, heldAt}: one-time prekeys named by a losing racing session. */
export const STORAGE_HELD_ONE_TIME_PREKEYS = 'tesmora_ratchet_held_one_time_prekeys';
/**
 * JSON array of {session, slots, at}: messages already read from the losing side of a mutual
 * initiation (session = the initial header's ephemeral key, slots = "dh:n"). Those are read on a
 * throwaway session that keeps no state, so this record is what stops a replay being read again.
 */
export const STORAGE_LOSING_SESSION_READS = 'tesmora_ratchet_losing_session_reads';
/** Losing sessions whose reads are remembered; the oldest are forgotten first. */
export const LOSING_SESSIONS_REMEMBERED = 50;
export const STORAGE_SESSION_PREFIX = 'tesmora_ratchet_session_';
/** The user record kept by the client core's session helpers. */
export const STORAGE_USER = 'user';

export const HISTORY_DATABASE = 'tesmora-message-history';
export const HISTORY_DATABASE_VERSION = 1;
export const HISTORY_OBJECT_STORE = 'messages';
export const ATTACHMENT_KEY_RECORD_SUFFIX = ':attachment-key';
