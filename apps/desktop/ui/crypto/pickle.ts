// The encrypted form of a ratchet session kept on the server: the session JSON sealed with a key
// derived from the identity secret, so only this device (or its recovered key) can read it.
// Every message saves its session, so the key is derived once per identity and held in memory only
// (never stored); an account switch or a sign-out zeroes it.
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

/** The pickle key held for one identity, with a copy of that identity's secret to recognise it. */
let held: { identitySecretKey: Uint8Array; pickleKey: Uint8Array } | null = null;

/** Whether two byte strings are equal, in time independent of where they differ. */
function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let difference = 0;
  for (let i = 0; i < a.length; i += 1) difference |= a[i] ^ b[i];
  return difference === 0;
}

/** The pickle key of this identity secret: the held one, or derived now (replacing another identity's). */
function pickleKeyFor(identitySecretKey: Uint8Array): Uint8Array {
  if (held && sameBytes(held.identitySecretKey, identitySecretKey)) return held.pickleKey;
  forgetPickleKey();
  held = { identitySecretKey: identitySecretKey.slice(), pickleKey: derivePickleKey(identitySecretKey) };
  return held.pickleKey;
}

/** Zeroes the held pickle key and identity secret (account switch, sign-out). */
export function forgetPickleKey(): void {
  if (!held) return;
  held.identitySecretKey.fill(0);
  held.pickleKey.fill(0);
  held = null;
}

export function pickleRatchetState(state: RatchetState, identitySecretKey: Uint8Array): Pickle {
  const nonce = randomBytes(NONCE_BYTES);
  const ciphertext = secretboxEncryptText(serializeRatchetState(state), nonce, pickleKeyFor(identitySecretKey));
  return { pickleCiphertext: toBase64(ciphertext), pickleNonce: toBase64(nonce) };
}

/** Opens a pickle and parses its JSON. Throws when it cannot be decrypted or parsed. */
export function openPickle(pickle: Pickle, identitySecretKey: Uint8Array): unknown {
  const plaintext = sodium().crypto_secretbox_open_easy(
    fromBase64(pickle.pickleCiphertext),
    fromBase64(pickle.pickleNonce),
    pickleKeyFor(identitySecretKey),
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
