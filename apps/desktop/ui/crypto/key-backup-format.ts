// The passphrase key backup's format: Argon2id key derivation, the plaintext JSON and the blob
// (nonce ‖ secretbox). Pure apart from drawing the nonce; flows live in key-backup.ts.
import {
  KEY_BACKUP_KDF_ALGORITHM,
  KEY_BACKUP_KDF_VERSION,
  KEY_BACKUP_SALT_BYTES,
  KEY_BYTES,
  NONCE_BYTES,
} from './constants';
import { concatBytes, fromBase64, toBase64, utf8Decode, utf8Encode } from './encoding';
import { KeyBackupPassphraseError } from './errors';
import type { RatchetIdentityExport } from './prekeys';
import { randomBytes } from './random';
import { sodium } from './sodium';

export interface KdfParams {
  algorithm: string;
  opslimit: number;
  memlimit: number;
  version: number;
}

export interface KeyBackupRecord {
  encrypted_blob: string;
  salt: string;
  kdf_params: KdfParams;
  updated_at?: string;
}

export interface KeyBackupContents {
  privateKey: string;
  publicKey: string;
  deviceId: string;
  ratchetIdentity?: RatchetIdentityExport | null;
}

/** Stretches a passphrase into a secretbox key. Replaceable so tests can count Argon2id runs. */
export type PassphraseHasher = (
  passphrase: Uint8Array,
  salt: Uint8Array,
  opslimit: number,
  memlimit: number,
) => Uint8Array;

export const argon2idHasher: PassphraseHasher = (passphrase, salt, opslimit, memlimit) =>
  sodium().crypto_pwhash(KEY_BYTES, passphrase, salt, opslimit, memlimit, sodium().crypto_pwhash_ALG_ARGON2ID13);

export function keyBackupKdfParams(opslimit: number, memlimit: number): KdfParams {
  return { algorithm: KEY_BACKUP_KDF_ALGORITHM, opslimit, memlimit, version: KEY_BACKUP_KDF_VERSION };
}

/** The plaintext JSON: privateKey, publicKey, deviceId, then ratchetIdentity when there is one. */
export function serializeKeyBackupContents(contents: KeyBackupContents): string {
  const plaintext: Record<string, unknown> = {
    privateKey: contents.privateKey,
    publicKey: contents.publicKey,
    deviceId: contents.deviceId,
  };
  if (contents.ratchetIdentity) plaintext.ratchetIdentity = contents.ratchetIdentity;
  return JSON.stringify(plaintext);
}

/** base64(nonce ‖ secretbox(plaintext)) under the passphrase key; draws the nonce. */
export function encryptKeyBackupBlob(contents: KeyBackupContents, key: Uint8Array): string {
  const nonce = randomBytes(NONCE_BYTES);
  const ciphertext = sodium().crypto_secretbox_easy(utf8Encode(serializeKeyBackupContents(contents)), nonce, key);
  return toBase64(concatBytes(nonce, ciphertext));
}

function isNonEmptyString(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

function parseContents(plaintext: Uint8Array): KeyBackupContents {
  let parsed: unknown;
  try {
    parsed = JSON.parse(utf8Decode(plaintext));
  } catch {
    throw new KeyBackupPassphraseError();
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) throw new KeyBackupPassphraseError();
  const value = parsed as Record<string, unknown>;
  if (!isNonEmptyString(value.privateKey) || !isNonEmptyString(value.publicKey) || !isNonEmptyString(value.deviceId)) {
    throw new KeyBackupPassphraseError();
  }
  const contents: KeyBackupContents = {
    publicKey: value.publicKey,
    privateKey: value.privateKey,
    deviceId: value.deviceId,
  };
  if (typeof value.ratchetIdentity === 'object' && value.ratchetIdentity !== null) {
    contents.ratchetIdentity = value.ratchetIdentity as RatchetIdentityExport;
  }
  return contents;
}

/**
 * Opens a backup record with a passphrase. Every failure (malformed record, wrong passphrase,
 * corrupted blob, unusable plaintext) raises `KeyBackupPassphraseError`. Argon2id always runs as
 * id 1.3 with the record's own cost parameters, and only once the record is well-formed.
 */
export function openKeyBackup(
  record: KeyBackupRecord,
  passphrase: string,
  hasher: PassphraseHasher = argon2idHasher,
): KeyBackupContents {
  let blob: Uint8Array;
  let salt: Uint8Array;
  try {
    blob = fromBase64(record?.encrypted_blob);
    salt = fromBase64(record?.salt);
  } catch {
    throw new KeyBackupPassphraseError();
  }
  if (blob.length <= NONCE_BYTES || salt.length !== KEY_BACKUP_SALT_BYTES) throw new KeyBackupPassphraseError();
  const params = record.kdf_params;
  if (typeof params !== 'object' || params === null) throw new KeyBackupPassphraseError();

  let key: Uint8Array | null = null;
  let plaintext: Uint8Array;
  try {
    key = hasher(utf8Encode(passphrase), salt, params.opslimit, params.memlimit);
    plaintext = sodium().crypto_secretbox_open_easy(blob.subarray(NONCE_BYTES), blob.subarray(0, NONCE_BYTES), key);
  } catch {
    throw new KeyBackupPassphraseError();
  } finally {
    if (key) sodium().memzero(key);
  }
  return parseContents(plaintext);
}
