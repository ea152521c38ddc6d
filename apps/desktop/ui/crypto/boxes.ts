// Public-key boxes (own-device copies and peers without prekeys), secret-key sealing of stored
// texts, and attachment file encryption. Openers never throw: they give null.
import { KEY_BYTES, NONCE_BYTES } from './constants';
import { Base64DecodeError, fromBase64, toBase64, utf8Decode, utf8Encode } from './encoding';
import { randomBytes } from './random';
import { sodium } from './sodium';

export interface SealedValue {
  ciphertext: string;
  nonce: string;
}

function box(payload: Uint8Array, recipientPublicKey: string, ownSecretKey: string): SealedValue {
  const nonce = randomBytes(NONCE_BYTES);
  const ciphertext = sodium().crypto_box_easy(payload, nonce, fromBase64(recipientPublicKey), fromBase64(ownSecretKey));
  return { ciphertext: toBase64(ciphertext), nonce: toBase64(nonce) };
}

/**
 * The shared keys of the boxes opened so far, per sender key, for one own secret key. A history
 * holds thousands of boxes from a handful of devices, and the key agreement costs far more than
 * the opening itself, so it is done once per sender. Another own key starts afresh.
 */
const sharedKeys = {
  ownSecretKey: null as string | null,
  bySender: new Map<string, Uint8Array>(),
};

/** Keeps the number of shared keys bounded; the oldest go first. */
const SHARED_KEY_LIMIT = 256;

/** Drops every shared key kept for opening boxes (another account is about to use this device). */
export function forgetBoxSharedKeys(): void {
  for (const key of sharedKeys.bySender.values()) key.fill(0);
  sharedKeys.bySender.clear();
  sharedKeys.ownSecretKey = null;
}

function sharedKeyFor(senderPublicKey: string, ownSecretKey: string): Uint8Array {
  if (sharedKeys.ownSecretKey !== ownSecretKey) {
    forgetBoxSharedKeys();
    sharedKeys.ownSecretKey = ownSecretKey;
  }
  let key = sharedKeys.bySender.get(senderPublicKey);
  if (!key) {
    key = sodium().crypto_box_beforenm(fromBase64(senderPublicKey), fromBase64(ownSecretKey));
    if (sharedKeys.bySender.size >= SHARED_KEY_LIMIT) {
      const oldest = sharedKeys.bySender.keys().next().value as string;
      sharedKeys.bySender.get(oldest)?.fill(0);
      sharedKeys.bySender.delete(oldest);
    }
    sharedKeys.bySender.set(senderPublicKey, key);
  }
  return key;
}

function openBox(
  ciphertext: unknown,
  nonce: unknown,
  senderPublicKey: unknown,
  ownSecretKey: unknown,
  malformedWarning: string,
): Uint8Array | null {
  let sealed: Uint8Array;
  let boxNonce: Uint8Array;
  let shared: Uint8Array;
  try {
    sealed = fromBase64(ciphertext);
    boxNonce = fromBase64(nonce);
    if (typeof senderPublicKey !== 'string' || typeof ownSecretKey !== 'string') throw new Base64DecodeError();
    shared = sharedKeyFor(senderPublicKey, ownSecretKey);
  } catch (error) {
    if (error instanceof Base64DecodeError) console.warn(malformedWarning, error);
    return null;
  }
  try {
    return sodium().crypto_box_open_easy_afternm(sealed, boxNonce, shared);
  } catch {
    return null;
  }
}

export function boxText(text: string, recipientPublicKey: string, ownSecretKey: string): SealedValue {
  return box(utf8Encode(text), recipientPublicKey, ownSecretKey);
}

export function openBoxedText(
  ciphertext: unknown,
  nonce: unknown,
  senderPublicKey: unknown,
  ownSecretKey: unknown,
): string | null {
  const plaintext = openBox(
    ciphertext,
    nonce,
    senderPublicKey,
    ownSecretKey,
    'Could not decode a DM for decryption (malformed base64 -- likely a corrupt row):',
  );
  return plaintext === null ? null : utf8Decode(plaintext);
}

export function boxKey(key: Uint8Array, recipientPublicKey: string, ownSecretKey: string): SealedValue {
  return box(key, recipientPublicKey, ownSecretKey);
}

export function openBoxedKey(
  ciphertext: unknown,
  nonce: unknown,
  senderPublicKey: unknown,
  ownSecretKey: unknown,
): Uint8Array | null {
  return openBox(
    ciphertext,
    nonce,
    senderPublicKey,
    ownSecretKey,
    'Could not decode a wrapped attachment key (malformed base64 -- likely a corrupt row):',
  );
}

/** Seals a text under a 32-byte secret key with a fresh nonce (`crypto_secretbox_easy`). */
export function sealText(key: Uint8Array, text: string): SealedValue {
  const nonce = randomBytes(NONCE_BYTES);
  return { ciphertext: toBase64(sodium().crypto_secretbox_easy(utf8Encode(text), nonce, key)), nonce: toBase64(nonce) };
}

/** Opens a sealed text; null for a wrong key, tampering or malformed values. */
export function openSealedText(key: Uint8Array, ciphertext: unknown, nonce: unknown): string | null {
  try {
    return utf8Decode(sodium().crypto_secretbox_open_easy(fromBase64(ciphertext), fromBase64(nonce), key));
  } catch {
    return null;
  }
}

export interface EncryptedFile {
  ciphertext: Uint8Array;
  nonce: string;
  fileKey: Uint8Array;
}

/** Encrypts a file once under a fresh random key; the key is then wrapped per device. */
export function encryptFile(bytes: Uint8Array): EncryptedFile {
  const fileKey = randomBytes(KEY_BYTES);
  const nonce = randomBytes(NONCE_BYTES);
  return { ciphertext: sodium().crypto_secretbox_easy(bytes, nonce, fileKey), nonce: toBase64(nonce), fileKey };
}

export function decryptFile(bytes: Uint8Array, nonce: unknown, key: Uint8Array): Uint8Array | null {
  let decodedNonce: Uint8Array;
  try {
    decodedNonce = fromBase64(nonce);
  } catch (error) {
    console.warn('Could not decode an attachment nonce (malformed base64 -- likely a corrupt row):', error);
    return null;
  }
  try {
    return sodium().crypto_secretbox_open_easy(bytes, decodedNonce, key);
  } catch {
    return null;
  }
}
