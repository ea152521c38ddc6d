// The recovery backup of this device's encryption key in settings: its status, creating or
// replacing it, removing it, and recovering onto this device.
import type { KeyBackupRecord } from '../crypto/key-backup-format';
import type { DeviceIdentity } from '../crypto/readiness';
import { messageOf, recoveryPassphraseProblem } from './accountRules';

export interface RecoveryDependencies {
  fetchKeyBackup(): Promise<KeyBackupRecord | null>;
  createKeyBackup(passphrase: string, publicKey: string, privateKey: string, deviceId: string): Promise<void>;
  deleteKeyBackup(): Promise<void>;
  recoverFromKeyBackup(passphrase: string): Promise<DeviceIdentity>;
  whenEncryptionReady(): Promise<DeviceIdentity>;
  adoptRecoveredIdentity(identity: DeviceIdentity): void;
}

export class RecoverySettings {
  checking = $state(true);
  backup = $state.raw<KeyBackupRecord | null>(null);
  error = $state('');
  success = $state('');
  saving = $state(false);

  formOpen = $state(false);
  passphrase = $state('');
  confirmation = $state('');

  recoverOpen = $state(false);
  recovering = $state(false);
  recoverPassphrase = $state('');
  recoverError = $state('');
  recoverSuccess = $state('');

  #deps: RecoveryDependencies;

  constructor(deps: RecoveryDependencies) {
    this.#deps = deps;
  }

  async check(): Promise<void> {
    this.checking = true;
    this.error = '';
    try {
      this.backup = await this.#deps.fetchKeyBackup();
    } catch (error) {
      this.error = messageOf(error, 'Failed to check recovery backup status');
    } finally {
      this.checking = false;
    }
  }

  openForm(): void {
    this.error = '';
    this.success = '';
    this.passphrase = '';
    this.confirmation = '';
    this.formOpen = true;
  }

  /** Checks the typed passphrase before the user is asked to confirm; answers whether it may be saved. */
  readyToSave(): boolean {
    this.error = '';
    this.success = '';
    const problem = recoveryPassphraseProblem(this.passphrase, this.confirmation);
    if (problem) this.error = problem;
    return problem === null;
  }

  async save(): Promise<void> {
    const passphrase = this.passphrase;
    this.saving = true;
    try {
      const identity = await this.#deps.whenEncryptionReady();
      await this.#deps.createKeyBackup(passphrase, identity.publicKey, identity.privateKey, identity.deviceId);
      this.passphrase = '';
      this.confirmation = '';
      this.formOpen = false;
      this.success = 'Recovery backup saved.';
    } catch (error) {
      this.error = messageOf(error, 'Failed to save recovery backup');
      return;
    } finally {
      this.saving = false;
    }
    await this.check();
  }

  async remove(): Promise<void> {
    this.saving = true;
    this.error = '';
    this.success = '';
    try {
      await this.#deps.deleteKeyBackup();
      this.backup = null;
      this.success = 'Recovery backup removed.';
    } catch (error) {
      this.error = messageOf(error, 'Failed to remove recovery backup');
    } finally {
      this.saving = false;
    }
  }

  openRecover(): void {
    this.recoverOpen = true;
    this.recoverPassphrase = '';
    this.recoverError = '';
  }

  /** Recovers the backed-up key onto this device once the user confirmed; answers its device id. */
  async recover(): Promise<string | null> {
    const passphrase = this.recoverPassphrase;
    this.recovering = true;
    this.recoverError = '';
    this.recoverSuccess = '';
    try {
      const identity = await this.#deps.recoverFromKeyBackup(passphrase);
      this.#deps.adoptRecoveredIdentity(identity);
      this.recoverPassphrase = '';
      this.recoverOpen = false;
      this.recoverSuccess = 'Key recovered from backup -- this device now uses the recovered key.';
      return identity.deviceId;
    } catch (error) {
      this.recoverError = messageOf(error, 'Failed to recover from backup');
      return null;
    } finally {
      this.recovering = false;
    }
  }
}
