// HKDF-SHA256 (RFC 5869) over libsodium's HMAC-SHA256, and the labelled keys derived from a
// device's identity secret.
import { KEY_BYTES, LABEL_CACHE_KEY, LABEL_HISTORY_KEY, LABEL_PICKLE_KEY } from './constants';
import { utf8Encode } from './encoding';
import { hkdfExpandSha256, hmacSha256 } from './library-memory';

const HASH_BYTES = 32;
/** The salt of every labelled derivation: 32 zero bytes. */
export const ZERO_SALT = new Uint8Array(HASH_BYTES);

export function hkdfExtract(salt: Uint8Array, ikm: Uint8Array): Uint8Array {
  return hmacSha256(salt, ikm);
}

/** T(i) = HMAC(PRK, T(i−1) ‖ info ‖ i), concatenated and cut to `length` (at most 255 blocks). */
export function hkdfExpand(prk: Uint8Array, info: Uint8Array, length: number): Uint8Array {
  if (!Number.isInteger(length) || length < 0 || length > 255 * HASH_BYTES) {
    throw new RangeError('HKDF output length out of range.');
  }
  return hkdfExpandSha256(prk, info, length);
}

export function hkdf(salt: Uint8Array, ikm: Uint8Array, info: Uint8Array, length: number): Uint8Array {
  return hkdfExpand(hkdfExtract(salt, ikm), info, length);
}

/** A 32-byte key derived from the identity secret under a label, with an all-zero salt. */
function identityDerivedKey(identitySecretKey: Uint8Array, label: string): Uint8Array {
  return hkdf(ZERO_SALT, identitySecretKey, utf8Encode(label), KEY_BYTES);
}

/** Encrypts ratchet-session backups kept on the server. */
export function derivePickleKey(identitySecretKey: Uint8Array): Uint8Array {
  return identityDerivedKey(identitySecretKey, LABEL_PICKLE_KEY);
}

/** Encrypts the local store of already decrypted message texts. */
export function deriveHistoryKey(identitySecretKey: Uint8Array): Uint8Array {
  return identityDerivedKey(identitySecretKey, LABEL_HISTORY_KEY);
}

/** Encrypts the rows of the host's local message cache. */
export function deriveCacheKey(identitySecretKey: Uint8Array): Uint8Array {
  return identityDerivedKey(identitySecretKey, LABEL_CACHE_KEY);
}
