// The account settings' state units wired to the real services, and the order they load in.
import QRCode from 'qrcode';
import { getStoredUser, storeUser } from '../core/api';
import {
  disableTwoFactor,
  enableTwoFactor,
  followDevLink,
  regenerateBackupCodes,
  resendVerification,
  startTwoFactorSetup,
} from '../core/authApi';
import { uploadFile } from '../chat/messageApi';
import { clearMessageCache } from '../chat/messageCache';
import { listDevices, removeDevice, renameDevice } from '../crypto/device-registry';
import { currentDeviceId } from '../crypto/identity';
import { createKeyBackup, deleteKeyBackup, fetchKeyBackup, recoverFromKeyBackup } from '../crypto/key-backup';
import { clearDecryptedMessageStore } from '../crypto/message-store';
import { adoptRecoveredIdentity, whenEncryptionReady } from '../crypto/readiness';
import {
  isNotificationPermissionGranted,
  notificationsSupported,
  requestNotificationPermission,
} from '../host/notifications';
import { ownAvatarUrl } from '../servers/ownAvatar';
import { AccountState } from './account.svelte';
import * as accountApi from './accountApi';
import { DeviceList } from './devices.svelte';
import { PasswordForm } from './password.svelte';
import { RecoverySettings } from './recovery.svelte';
import { ThisDeviceSettings } from './thisDevice.svelte';
import { TwoFactorSettings } from './twoFactor.svelte';

export interface AccountSettings {
  account: AccountState;
  password: PasswordForm;
  twoFactor: TwoFactorSettings;
  devices: DeviceList;
  thisDevice: ThisDeviceSettings;
  recovery: RecoverySettings;
}

export function createAccountSettings(): AccountSettings {
  return {
    account: new AccountState({
      ...accountApi,
      uploadFile,
      resendVerification,
      followDevLink,
      storeEmail: (email) => {
        const user = getStoredUser();
        if (user) storeUser({ ...user, email });
      },
      publishAvatar: (url) => ownAvatarUrl.set(url),
    }),
    password: new PasswordForm(accountApi.changePassword),
    twoFactor: new TwoFactorSettings({
      startTwoFactorSetup,
      enableTwoFactor,
      regenerateBackupCodes,
      disableTwoFactor,
      qrImage: (text) => QRCode.toDataURL(text, { margin: 1, width: 360 }),
    }),
    devices: new DeviceList({ listDevices, renameDevice, removeDevice, currentDeviceId }),
    thisDevice: new ThisDeviceSettings({
      notificationsSupported,
      isNotificationPermissionGranted,
      requestNotificationPermission,
      clearDecryptedMessageStore,
      clearMessageCache,
    }),
    recovery: new RecoverySettings({
      fetchKeyBackup: () => fetchKeyBackup(),
      createKeyBackup,
      deleteKeyBackup,
      recoverFromKeyBackup,
      whenEncryptionReady,
      adoptRecoveredIdentity,
    }),
  };
}

/** Loads on opening, one request after another: account, profile, devices, backup, permission. */
export async function loadAccountSettings(settings: AccountSettings): Promise<void> {
  await settings.account.load();
  settings.twoFactor.enabled = settings.account.details.totp_enabled;
  await settings.devices.load();
  await settings.recovery.check();
  await settings.thisDevice.loadPermission();
}
