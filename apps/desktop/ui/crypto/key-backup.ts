// The passphrase-protected key backup on the server: status, creation, removal, and recovering
// this device's identity (and prekey material) from it.
import {
  KEY_BACKUP_MEMLIMIT,
  KEY_BACKUP_OPSLIMIT,
  KEY_BACKUP_SALT_BYTES,
  RECOVERED_DEVICE_LABEL,
  TIMEOUT_RECOVERY_CHECK_AT_START_MS,
  TIMEOUT_REGISTRY_MS,
} from './constants';
import { listDevices, registerDevice } from './device-registry';
import { toBase64, utf8Encode } from './encoding';
import { apiPath, bounded, readJson, refusal, send } from './http';
import { type DeviceIdentity, installDeviceIdentity, loadDeviceIdentity } from './identity';
import {
  argon2idHasher,
  encryptKeyBackupBlob,
  type KeyBackupContents,
  type KeyBackupRecord,
  keyBackupKdfParams,
  openKeyBackup,
} from './key-backup-format';
import { exportRatchetIdentity, importRatchetIdentity, runPrekeyMaintenance } from './prekeys';
import { randomBytes } from './random';
import { ensureCryptoLibrary, sodium } from './sodium';

/** The account's backup record, or null when it has none. */
export function fetchKeyBackup(timeoutMs: number = TIMEOUT_REGISTRY_MS): Promise<KeyBackupRecord | null> {
  return bounded(
    (async () => {
      const response = await send(apiPath('users', 'me', 'key-backup'));
      if (response.status === 404) return null;
      if (!response.ok) throw await refusal(response, 'Failed to check for an existing recovery backup');
      return (await readJson(response)) as KeyBackupRecord;
    })(),
    timeoutMs,
    'Timed out checking for an existing recovery backup.',
  );
}

/** Backs up this identity and its prekey material under a passphrase, replacing any earlier backup. */
export async function createKeyBackup(
  passphrase: string,
  publicKey: string,
  privateKey: string,
  deviceId: string,
): Promise<void> {
  await ensureCryptoLibrary();
  const salt = randomBytes(KEY_BACKUP_SALT_BYTES);
  const key = argon2idHasher(utf8Encode(passphrase), salt, KEY_BACKUP_OPSLIMIT, KEY_BACKUP_MEMLIMIT);
  let blob: string;
  try {
    await runPrekeyMaintenance();
    const contents: KeyBackupContents = { privateKey, publicKey, deviceId, ratchetIdentity: exportRatchetIdentity() };
    blob = encryptKeyBackupBlob(contents, key);
  } finally {
    sodium().memzero(key);
  }
  await bounded(
    (async () => {
      const response = await send(apiPath('users', 'me', 'key-backup'), {
        method: 'PUT',
        body: {
          encrypted_blob: blob,
          salt: toBase64(salt),
          kdf_params: keyBackupKdfParams(KEY_BACKUP_OPSLIMIT, KEY_BACKUP_MEMLIMIT),
        },
      });
      if (!response.ok) throw await refusal(response, 'Failed to upload recovery backup');
    })(),
    TIMEOUT_REGISTRY_MS,
    'Timed out uploading the recovery backup.',
  );
}

export function deleteKeyBackup(): Promise<void> {
  return bounded(
    (async () => {
      const response = await send(apiPath('users', 'me', 'key-backup'), { method: 'DELETE' });
      if (!response.ok) throw await refusal(response, 'Failed to remove recovery backup');
    })(),
    TIMEOUT_REGISTRY_MS,
    'Timed out removing the recovery backup.',
  );
}

/** Opens a backup record; any failure raises `KeyBackupPassphraseError`. */
export async function decryptKeyBackup(record: KeyBackupRecord, passphrase: string): Promise<KeyBackupContents> {
  await ensureCryptoLibrary();
  return openKeyBackup(record, passphrase);
}

/**
 * Recovers the backed-up identity onto this device: keeps its device id while that device is still
 * registered, otherwise registers the key again as "Recovered device".
 */
export async function recoverFromKeyBackup(passphrase: string): Promise<DeviceIdentity> {
  const record = await fetchKeyBackup(TIMEOUT_REGISTRY_MS);
  if (!record) throw new Error('No recovery backup is set up for this account.');
  const contents = await decryptKeyBackup(record, passphrase);
  const devices = await listDevices();
  const deviceId = devices.some((device) => device.id === contents.deviceId)
    ? contents.deviceId
    : await registerDevice(contents.publicKey, RECOVERED_DEVICE_LABEL);
  const identity: DeviceIdentity = { publicKey: contents.publicKey, privateKey: contents.privateKey, deviceId };
  installDeviceIdentity(identity);
  if (contents.ratchetIdentity) importRatchetIdentity(contents.ratchetIdentity);
  return identity;
}

/** Whether start-up must offer recovery: only a device without identity asks, and only if a backup exists. */
export async function needsRecoveryPrompt(): Promise<boolean> {
  if (loadDeviceIdentity()) return false;
  return (await fetchKeyBackup(TIMEOUT_RECOVERY_CHECK_AT_START_MS)) !== null;
}
