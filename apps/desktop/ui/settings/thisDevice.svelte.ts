// What settings keeps on this device alone: the desktop-notification permission and the local
// message history (the decrypted-message store and the encrypted cache).
import { SectionStatus } from './sectionStatus.svelte';

export interface ThisDeviceDependencies {
  notificationsSupported(): boolean;
  isNotificationPermissionGranted(): Promise<boolean>;
  requestNotificationPermission(): Promise<boolean>;
  clearDecryptedMessageStore(): Promise<void>;
  /** Empties both cache tables; never fails. */
  clearMessageCache(): Promise<void>;
}

export class ThisDeviceSettings {
  readonly supported: boolean;
  notificationsGranted = $state(false);
  readonly notifications = new SectionStatus();
  readonly history = new SectionStatus();

  #deps: ThisDeviceDependencies;

  constructor(deps: ThisDeviceDependencies) {
    this.#deps = deps;
    this.supported = deps.notificationsSupported();
  }

  async loadPermission(): Promise<void> {
    this.notificationsGranted = await this.#deps.isNotificationPermissionGranted();
  }

  async enableNotifications(): Promise<void> {
    await this.notifications.run('Failed to request notification permission', async () => {
      this.notificationsGranted = await this.#deps.requestNotificationPermission();
      if (!this.notificationsGranted) {
        throw new Error(
          "Permission wasn't granted. You may need to allow notifications for this app in your OS or browser settings.",
        );
      }
    });
  }

  /** Clears what the user confirmed: the decrypted texts first, then the cache rows. */
  async clearHistory(): Promise<void> {
    await this.history.run('Failed to clear the local message history cache', async () => {
      await this.#deps.clearDecryptedMessageStore();
      await this.#deps.clearMessageCache();
      return 'Local message history cache cleared.';
    });
  }
}
