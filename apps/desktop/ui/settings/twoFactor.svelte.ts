// Two-factor authentication in settings: set-up with a QR image, confirmation, the one-time view of
// the backup codes, their regeneration, and switching it off.
import { SectionStatus } from './sectionStatus.svelte';

export type TwoFactorMode = 'idle' | 'setup' | 'backup-codes';

export interface TwoFactorDependencies {
  startTwoFactorSetup(): Promise<{ secret: string; otpauthUrl: string }>;
  enableTwoFactor(code: string): Promise<{ backupCodes: string[] }>;
  regenerateBackupCodes(currentPassword: string): Promise<{ backupCodes: string[] }>;
  disableTwoFactor(currentPassword: string): Promise<void>;
  /** Renders a text as a QR-code image; answers its data address. */
  qrImage(text: string): Promise<string>;
}

export class TwoFactorSettings {
  enabled = $state(false);
  mode = $state<TwoFactorMode>('idle');
  secret = $state('');
  qrImage = $state('');
  code = $state('');
  /** The codes shown right after enabling. */
  backupCodes = $state.raw<string[]>([]);
  /** The codes shown after a regeneration. */
  newCodes = $state.raw<string[]>([]);
  regeneratePassword = $state('');
  disablePassword = $state('');

  readonly setup = new SectionStatus();
  readonly regeneration = new SectionStatus();
  readonly disabling = new SectionStatus();

  #deps: TwoFactorDependencies;

  constructor(deps: TwoFactorDependencies) {
    this.#deps = deps;
  }

  async start(): Promise<void> {
    await this.setup.run('Could not start two-factor setup', async () => {
      const { secret, otpauthUrl } = await this.#deps.startTwoFactorSetup();
      const image = await this.#deps.qrImage(otpauthUrl);
      this.secret = secret;
      this.qrImage = image;
      this.code = '';
      this.mode = 'setup';
    });
  }

  async confirm(): Promise<void> {
    const code = this.code;
    await this.setup.run('That code is incorrect', async () => {
      const { backupCodes } = await this.#deps.enableTwoFactor(code);
      this.enabled = true;
      this.backupCodes = backupCodes;
      this.mode = 'backup-codes';
    });
  }

  /** "Cancel" during set-up and "I've saved these": back to idle, forgetting what set-up showed. */
  finish(): void {
    this.mode = 'idle';
    this.secret = '';
    this.qrImage = '';
    this.code = '';
    this.backupCodes = [];
    this.setup.clear();
  }

  async regenerate(): Promise<void> {
    const password = this.regeneratePassword;
    await this.regeneration.run('Could not regenerate backup codes', async () => {
      this.newCodes = (await this.#deps.regenerateBackupCodes(password)).backupCodes;
      this.regeneratePassword = '';
    });
  }

  async disable(): Promise<void> {
    const password = this.disablePassword;
    await this.disabling.run('Could not disable two-factor authentication', async () => {
      await this.#deps.disableTwoFactor(password);
      this.enabled = false;
      this.disablePassword = '';
      this.newCodes = [];
    });
  }
}
