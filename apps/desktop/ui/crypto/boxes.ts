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

function openBox(
  ciphertext: unknown,
  nonce: unknown,
  senderPublicKey: unknown,
  ownSecretKey: unknown,
  malformedWarning: string,
): Uint8Array | null {
  let decoded: Uint8Array[];
  try {
    decoded = [fromBase64(ciphertext), fromBase64(nonce), fromBase64(senderPublicKey), fromBase64(ownSecretKey)];
  } catch (error) {
    if (error instanceof Base64DecodeError) console.warn(malformedWarning, error);
    return null;
  }
  try {
    return sodium().crypto_box_open_easy(decoded[0], decoded[1], decoded[2], decoded[3]);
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
