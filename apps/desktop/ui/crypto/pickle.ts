// The encrypted form of a ratchet session kept on the server: the session JSON sealed with a key
// derived from the identity secret, so only this device (or its recovered key) can read it.
import { NONCE_BYTES } from './constants';
import { fromBase64, toBase64, utf8Decode } from './encoding';
import { derivePickleKey } from './hkdf';
import { secretboxEncryptText } from './library-memory';
import type { RatchetState } from './ratchet';
import { serializeRatchetState } from './ratchet-format';
import { randomBytes } from './random';
import { sodium } from './sodium';

export interface Pickle {
  pickleCiphertext: string;
  pickleNonce: string;
}

export function pickleRatchetState(state: RatchetState, identitySecretKey: Uint8Array): Pickle {
  const nonce = randomBytes(NONCE_BYTES);
  const ciphertext = secretboxEncryptText(serializeRatchetState(state), nonce, derivePickleKey(identitySecretKey));
  return { pickleCiphertext: toBase64(ciphertext), pickleNonce: toBase64(nonce) };
}

/** Opens a pickle and parses its JSON. Throws when it cannot be decrypted or parsed. */
export function openPickle(pickle: Pickle, identitySecretKey: Uint8Array): unknown {
  const plaintext = sodium().crypto_secretbox_open_easy(
    fromBase64(pickle.pickleCiphertext),
    fromBase64(pickle.pickleNonce),
    derivePickleKey(identitySecretKey),
  );
  return JSON.parse(utf8Decode(plaintext));
}

/** The body of a backup write: the pickle and the server stamp the writer believes is current. */
export function sessionBackupPutBody(pickle: Pickle, expectedUpdatedAt: string | null) {
  return {
    pickle_ciphertext: pickle.pickleCiphertext,
    pickle_nonce: pickle.pickleNonce,
    expected_updated_at: expectedUpdatedAt,
  };
}
