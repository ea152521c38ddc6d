// key_backup.json: Argon2id key, plaintext JSON, blob, opening, and malformed or wrong inputs.
import { toBase64, utf8Encode } from '../encoding';
import {
  argon2idHasher,
  encryptKeyBackupBlob,
  type KeyBackupContents,
  type KeyBackupRecord,
  keyBackupKdfParams,
  openKeyBackup,
  type PassphraseHasher,
  serializeKeyBackupContents,
} from '../key-backup-format';
import { b64, expectError, expectSame, expectText, type VectorCase, withDraws } from './expect';

interface BackupCase {
  name: string;
  passphrase: string;
  passphrase_utf8: string;
  salt?: string;
  opslimit?: number;
  memlimit?: number;
  plaintext_json?: string;
  nonce?: string;
  passphrase_key?: string;
  encrypted_blob?: string;
  record: KeyBackupRecord;
  expected_decrypted: KeyBackupContents;
}

interface NegativeCase {
  name: string;
  passphrase: string;
  passphrase_utf8: string;
  record: KeyBackupRecord;
  expected_error: string;
  expected_message?: string;
  argon2_runs?: boolean;
}

function countingHasher(): { hasher: PassphraseHasher; runs: () => number } {
  let runs = 0;
  return {
    hasher: (...args) => {
      runs += 1;
      return argon2idHasher(...args);
    },
    runs: () => runs,
  };
}

/** The decrypted members, with an absent (or null) ratchet identity written as null. */
function normalised(contents: KeyBackupContents) {
  return { ...contents, ratchetIdentity: contents.ratchetIdentity ?? null };
}

/** Derives the key and builds the plaintext and blob as creating a backup does. */
function checkCreation(c: Required<BackupCase>): void {
  const salt = b64(c.salt);
  const key = argon2idHasher(utf8Encode(c.passphrase), salt, c.opslimit, c.memlimit);
  expectSame('passphrase key', key, c.passphrase_key);
  const contents = { ...c.expected_decrypted, ratchetIdentity: c.expected_decrypted.ratchetIdentity ?? undefined };
  expectText('plaintext JSON', serializeKeyBackupContents(contents), c.plaintext_json);
  const { result: blob } = withDraws([b64(c.nonce)], () => encryptKeyBackupBlob(contents, key));
  expectSame('encrypted blob', blob, c.encrypted_blob);
  expectSame('record blob', c.record.encrypted_blob, blob);
  expectSame('record salt', c.record.salt, toBase64(salt));
  expectSame('record parameters', c.record.kdf_params, keyBackupKdfParams(c.opslimit, c.memlimit));
}

function backupCase(c: BackupCase): VectorCase {
  return {
    name: c.name,
    run: () => {
      expectSame('passphrase bytes', utf8Encode(c.passphrase), c.passphrase_utf8);
      // Some cases give only a record to open; the creation side is checked where it is described.
      if (c.salt !== undefined && c.nonce !== undefined) checkCreation(c as Required<BackupCase>);
      const counter = countingHasher();
      const opened = openKeyBackup(c.record, c.passphrase, counter.hasher);
      expectSame('Argon2id runs', counter.runs(), 1);
      expectSame('decrypted', normalised(opened), normalised(c.expected_decrypted));
    },
  };
}

function negativeCase(c: NegativeCase): VectorCase {
  return {
    name: `negative ${c.name}`,
    run: () => {
      expectSame('passphrase bytes', utf8Encode(c.passphrase), c.passphrase_utf8);
      const counter = countingHasher();
      expectError(
        'opening',
        () => openKeyBackup(c.record, c.passphrase, counter.hasher),
        c.expected_error,
        c.expected_message,
      );
      if (c.argon2_runs !== undefined) expectSame('Argon2id ran', counter.runs() > 0, c.argon2_runs);
    },
  };
}

export function keyBackupCases(data: { cases?: BackupCase[]; negative_cases?: NegativeCase[] }): VectorCase[] {
  return [...(data.cases ?? []).map(backupCase), ...(data.negative_cases ?? []).map(negativeCase)];
}
