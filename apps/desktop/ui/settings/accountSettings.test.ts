// The settings' state units with their services replaced: what each section sends, shows and keeps.
import { describe, expect, it, vi } from 'vitest';
import { AccountState, type AccountDependencies } from './account.svelte';
import type { AccountDetails } from './accountApi';
import { DeviceList } from './devices.svelte';
import { PasswordForm } from './password.svelte';
import { RecoverySettings, type RecoveryDependencies } from './recovery.svelte';
import { ThisDeviceSettings } from './thisDevice.svelte';
import { TwoFactorSettings, type TwoFactorDependencies } from './twoFactor.svelte';

const details = (fields: Partial<AccountDetails> = {}): AccountDetails => ({
  username: 'alice',
  email: 'alice@example.test',
  is_site_owner: false,
  email_verified: true,
  totp_enabled: false,
  ...fields,
});

function accountWith(overrides: Partial<AccountDependencies> = {}) {
  const deps: AccountDependencies = {
    fetchAccountDetails: vi.fn(async () => details()),
    fetchOwnProfile: vi.fn(async () => ({ patron_tier: 'guild', avatar_url: null, badge_emblem: null })),
    uploadFile: vi.fn(async () => '/uploads/a.png'),
    setAvatar: vi.fn(async (url: string | null) => url),
    setBadgeEmblem: vi.fn(async (emblem: string | null) => emblem),
    resendVerification: vi.fn(async () => undefined),
    changeEmail: vi.fn(async (email: string) => ({ email, email_verification_required: true })),
    followDevLink: vi.fn(async () => true),
    storeEmail: vi.fn(),
    publishAvatar: vi.fn(),
    ...overrides,
  };
  return { deps, account: new AccountState(deps) };
}

describe('account, picture, emblem and e-mail', () => {
  it('keeps the verified default when the account cannot be loaded', async () => {
    const { account } = accountWith({ fetchAccountDetails: vi.fn().mockRejectedValue(new Error('offline')) });
    await account.load();
    expect(account.details.email_verified).toBe(true);
    expect(account.profile.patron_tier).toBe('guild');
  });

  it('uploads a picture, sets it as the avatar and publishes it; a failure keeps the old one', async () => {
    const { deps, account } = accountWith();
    const file = new File(['png'], 'me.png', { type: 'image/png' });
    expect(await account.uploadPicture(file)).toBe(true);
    expect(deps.setAvatar).toHaveBeenCalledWith('/uploads/a.png');
    expect(account.profile.avatar_url).toBe('/uploads/a.png');
    expect(deps.publishAvatar).toHaveBeenLastCalledWith('/uploads/a.png');

    vi.mocked(deps.setAvatar).mockRejectedValueOnce(new Error(''));
    await account.removePicture();
    expect(account.picture.error).toBe('Failed to remove avatar');
    expect(account.profile.avatar_url).toBe('/uploads/a.png');
  });

  it('does nothing when the current emblem is chosen again, else saves the answer', async () => {
    const { deps, account } = accountWith();
    await account.chooseEmblem(null);
    expect(deps.setBadgeEmblem).not.toHaveBeenCalled();
    await account.chooseEmblem('storm');
    expect(account.profile.badge_emblem).toBe('storm');
    vi.mocked(deps.setBadgeEmblem).mockRejectedValueOnce(new Error('Only the site owner can use that emblem'));
    await account.chooseEmblem('fehu_rune');
    expect(account.emblem.error).toBe('Only the site owner can use that emblem');
    expect(account.profile.badge_emblem).toBe('storm');
  });

  it.each([
    [true, 'Verified.'],
    [false, 'Verification email sent. Check your inbox.'],
  ])('a resend that finds the address verified=%s says %j', async (verified, text) => {
    const fetchAccountDetails = vi.fn().mockResolvedValueOnce(details({ email_verified: false }));
    fetchAccountDetails.mockResolvedValueOnce(details({ email_verified: verified }));
    const { account } = accountWith({ fetchAccountDetails });
    await account.load();
    expect(account.details.email_verified).toBe(false);
    await account.resendVerification();
    expect(account.details.email_verified).toBe(verified);
    expect(account.verification.success).toBe(text);
  });

  it('a changed address needs verification until the server confirms the followed link', async () => {
    const fetchAccountDetails = vi.fn(async () => details({ email: 'new@example.test', email_verified: true }));
    const changeEmail = vi.fn(async (email: string) => ({
      email,
      email_verification_required: true,
      dev_verification_link: 'http://127.0.0.1/verify?t=1',
    }));
    const followDevLink = vi.fn(async () => false);
    const { deps, account } = accountWith({ fetchAccountDetails, changeEmail, followDevLink });
    account.newEmail = 'new@example.test';
    account.emailPassword = 'pw';
    await account.changeEmail();
    expect(changeEmail).toHaveBeenCalledWith('new@example.test', 'pw');
    expect(deps.storeEmail).toHaveBeenCalledWith('new@example.test');
    expect([account.newEmail, account.emailPassword]).toEqual(['', '']);
    expect(account.emailChange.success).toBe('Email updated. Verify it below before you can join new servers.');
    // The link was not taken: still unverified, and the account was not read again.
    expect(account.details.email_verified).toBe(false);
    expect(fetchAccountDetails).not.toHaveBeenCalled();

    followDevLink.mockResolvedValueOnce(true);
    await account.changeEmail();
    expect(account.details.email_verified).toBe(true);
  });

  it('keeps what was typed when the change is refused', async () => {
    const { account } = accountWith({ changeEmail: vi.fn().mockRejectedValue(new Error('Invalid password')) });
    account.newEmail = 'x@example.test';
    account.emailPassword = 'wrong';
    await account.changeEmail();
    expect(account.emailChange.error).toBe('Invalid password');
    expect([account.newEmail, account.emailPassword]).toEqual(['x@example.test', 'wrong']);
  });
});

describe('password', () => {
  it('rejects mismatched new passwords before any request', async () => {
    const change = vi.fn();
    const form = new PasswordForm(change);
    Object.assign(form, { current: 'old', next: 'newpass1', confirmation: 'newpass2' });
    await form.submit();
    expect(change).not.toHaveBeenCalled();
    expect(form.status.error).toBe("The new passwords don't match");
    expect(form.next).toBe('newpass1');
  });

  it('empties the fields and counts the ended sessions', async () => {
    const form = new PasswordForm(async () => 1);
    Object.assign(form, { current: 'old', next: 'newpass1', confirmation: 'newpass1' });
    await form.submit();
    expect(form.status.success).toBe('Password changed. You were logged out on 1 other device.');
    expect([form.current, form.next, form.confirmation]).toEqual(['', '', '']);
  });
});

function twoFactorWith(overrides: Partial<TwoFactorDependencies> = {}) {
  let setups = 0;
  const deps: TwoFactorDependencies = {
    startTwoFactorSetup: vi.fn(async () => ({
      secret: `SECRET${++setups}`,
      otpauthUrl: `otpauth://totp/x?secret=SECRET${setups}`,
    })),
    enableTwoFactor: vi.fn(async () => ({ backupCodes: ['c1', 'c2'] })),
    regenerateBackupCodes: vi.fn(async () => ({ backupCodes: ['n1'] })),
    disableTwoFactor: vi.fn(async () => undefined),
    qrImage: vi.fn(async (text: string) => `data:image/png;base64,${btoa(text)}`),
    ...overrides,
  };
  return { deps, twoFactor: new TwoFactorSettings(deps) };
}

describe('two-factor authentication', () => {
  it('sets up, confirms, shows the codes once, and forgets them after "I\'ve saved these"', async () => {
    const { deps, twoFactor } = twoFactorWith();
    await twoFactor.start();
    expect(twoFactor.mode).toBe('setup');
    expect(deps.qrImage).toHaveBeenCalledWith('otpauth://totp/x?secret=SECRET1');
    twoFactor.code = '123456';
    await twoFactor.confirm();
    expect(deps.enableTwoFactor).toHaveBeenCalledWith('123456');
    expect([twoFactor.enabled, twoFactor.mode, twoFactor.backupCodes]).toEqual([true, 'backup-codes', ['c1', 'c2']]);
    twoFactor.finish();
    expect([twoFactor.mode, twoFactor.secret, twoFactor.qrImage, twoFactor.backupCodes]).toEqual(['idle', '', '', []]);
  });

  it('a cancelled set-up asks for a new secret and image when started again', async () => {
    const { twoFactor } = twoFactorWith();
    await twoFactor.start();
    const firstImage = twoFactor.qrImage;
    twoFactor.finish();
    await twoFactor.start();
    expect(twoFactor.secret).toBe('SECRET2');
    expect(twoFactor.qrImage).not.toBe(firstImage);
  });

  it('a wrong code keeps the set-up and what was typed', async () => {
    const { twoFactor } = twoFactorWith({ enableTwoFactor: vi.fn().mockRejectedValue(new Error('')) });
    await twoFactor.start();
    twoFactor.code = '000000';
    await twoFactor.confirm();
    expect([twoFactor.mode, twoFactor.code, twoFactor.setup.error]).toEqual([
      'setup',
      '000000',
      'That code is incorrect',
    ]);
  });

  it('regenerates and disables with the password, emptying the field and forgetting shown codes', async () => {
    const { twoFactor } = twoFactorWith();
    twoFactor.enabled = true;
    twoFactor.regeneratePassword = 'pw';
    await twoFactor.regenerate();
    expect([twoFactor.newCodes, twoFactor.regeneratePassword]).toEqual([['n1'], '']);
    twoFactor.disablePassword = 'pw';
    await twoFactor.disable();
    expect([twoFactor.enabled, twoFactor.newCodes, twoFactor.disablePassword]).toEqual([false, [], '']);
  });
});

describe('devices', () => {
  const devices = [
    { id: 'd1', device_label: 'Laptop', created_at: '2026-01-02T00:00:00Z' },
    { id: 'd2', device_label: 'Phone', created_at: '2026-02-03T00:00:00Z' },
  ];

  it('renames in place and removes a row; a failure shows its fallback', async () => {
    const renameDevice = vi.fn(async (id: string, label: string) => ({
      ...devices[1],
      id,
      device_label: label.trim() || 'Unnamed device',
    }));
    const removeDevice = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error(''));
    const list = new DeviceList({
      listDevices: async () => devices,
      renameDevice,
      removeDevice,
      currentDeviceId: () => 'd1',
    });
    await list.load();
    expect(list.isCurrent(devices[0])).toBe(true);
    list.startRename(devices[1]);
    list.draft = '   ';
    await list.saveRename();
    expect(list.devices[1].device_label).toBe('Unnamed device');
    expect(list.editingId).toBeNull();
    await list.remove('d2');
    expect(list.devices.map((device) => device.id)).toEqual(['d1']);
    await list.remove('d1');
    expect(list.error).toBe('Failed to remove device');
    expect(list.devices).toHaveLength(1);
  });

  it('reports a failed load with its fallback', async () => {
    const list = new DeviceList({
      listDevices: vi.fn().mockRejectedValue(new Error('')),
      renameDevice: vi.fn(),
      removeDevice: vi.fn(),
      currentDeviceId: () => null,
    });
    await list.load();
    expect(list.error).toBe('Failed to load devices');
  });
});

describe('this device', () => {
  it.each([
    [true, ''],
    [
      false,
      "Permission wasn't granted. You may need to allow notifications for this app in your OS or browser settings.",
    ],
  ])('a request answered %s shows %j', async (granted, error) => {
    const settings = new ThisDeviceSettings({
      notificationsSupported: () => true,
      isNotificationPermissionGranted: async () => false,
      requestNotificationPermission: async () => granted,
      clearDecryptedMessageStore: vi.fn(),
      clearMessageCache: vi.fn(),
    });
    await settings.enableNotifications();
    expect([settings.notificationsGranted, settings.notifications.error]).toEqual([granted, error]);
  });

  it('clears the decrypted store, then the cache; a failing store leaves the cache alone', async () => {
    const order: string[] = [];
    const clearDecryptedMessageStore = vi.fn(async () => void order.push('store'));
    const clearMessageCache = vi.fn(async () => void order.push('cache'));
    const settings = new ThisDeviceSettings({
      notificationsSupported: () => true,
      isNotificationPermissionGranted: async () => true,
      requestNotificationPermission: async () => true,
      clearDecryptedMessageStore,
      clearMessageCache,
    });
    await settings.clearHistory();
    expect(order).toEqual(['store', 'cache']);
    expect(settings.history.success).toBe('Local message history cache cleared.');
    clearDecryptedMessageStore.mockRejectedValueOnce(new Error(''));
    await settings.clearHistory();
    expect(settings.history.error).toBe('Failed to clear the local message history cache');
    expect(settings.history.success).toBe('');
    expect(clearMessageCache).toHaveBeenCalledTimes(1);
  });
});

function recoveryWith(overrides: Partial<RecoveryDependencies> = {}) {
  const identity = { publicKey: 'pub', privateKey: 'priv', deviceId: 'd1' };
  const deps: RecoveryDependencies = {
    fetchKeyBackup: vi.fn(async () => null),
    createKeyBackup: vi.fn(async () => undefined),
    deleteKeyBackup: vi.fn(async () => undefined),
    recoverFromKeyBackup: vi.fn(async () => ({ ...identity, deviceId: 'd9' })),
    whenEncryptionReady: vi.fn(async () => identity),
    adoptRecoveredIdentity: vi.fn(),
    ...overrides,
  };
  return { deps, recovery: new RecoverySettings(deps) };
}

describe('recovery backup', () => {
  it('rejects a short passphrase before any confirmation, and saves a good one with this identity', async () => {
    const { deps, recovery } = recoveryWith();
    await recovery.check();
    recovery.openForm();
    recovery.passphrase = '1234567';
    recovery.confirmation = '1234567';
    expect(recovery.readyToSave()).toBe(false);
    expect(recovery.error).toBe('Choose a passphrase of at least 8 characters.');

    recovery.passphrase = 'long enough';
    recovery.confirmation = 'long enough';
    expect(recovery.readyToSave()).toBe(true);
    vi.mocked(deps.fetchKeyBackup).mockResolvedValueOnce({
      encrypted_blob: 'b',
      salt: 's',
      kdf_params: { algorithm: 'argon2id13', opslimit: 3, memlimit: 268435456, version: 1 },
      updated_at: '2026-12-13T00:00:00Z',
    });
    await recovery.save();
    expect(deps.createKeyBackup).toHaveBeenCalledWith('long enough', 'pub', 'priv', 'd1');
    expect([recovery.formOpen, recovery.passphrase, recovery.success]).toEqual([false, '', 'Recovery backup saved.']);
    expect(recovery.backup?.updated_at).toBe('2026-12-13T00:00:00Z');
  });

  it('keeps the form and the passphrase when saving fails', async () => {
    const { recovery } = recoveryWith({
      createKeyBackup: vi.fn().mockRejectedValue(new Error('Timed out uploading the recovery backup.')),
    });
    recovery.openForm();
    recovery.passphrase = recovery.confirmation = 'long enough';
    await recovery.save();
    expect([recovery.formOpen, recovery.passphrase, recovery.error]).toEqual([
      true,
      'long enough',
      'Timed out uploading the recovery backup.',
    ]);
  });

  it('recovers onto this device and adopts the identity; a wrong passphrase keeps the form', async () => {
    const wrong = new Error('Incorrect passphrase, or the backup is corrupted.');
    const recoverFromKeyBackup = vi.fn().mockRejectedValueOnce(wrong);
    recoverFromKeyBackup.mockResolvedValueOnce({ publicKey: 'pub', privateKey: 'priv', deviceId: 'd9' });
    const { deps, recovery } = recoveryWith({ recoverFromKeyBackup });
    recovery.openRecover();
    recovery.recoverPassphrase = 'bad guess';
    expect(await recovery.recover()).toBeNull();
    expect([recovery.recoverOpen, recovery.recoverError]).toEqual([true, wrong.message]);
    recovery.recoverPassphrase = 'right one';
    expect(await recovery.recover()).toBe('d9');
    expect(deps.adoptRecoveredIdentity).toHaveBeenCalledWith({ publicKey: 'pub', privateKey: 'priv', deviceId: 'd9' });
    expect(recovery.recoverSuccess).toBe('Key recovered from backup -- this device now uses the recovered key.');
  });

  it('reports a failed status check with its fallback', async () => {
    const { recovery } = recoveryWith({ fetchKeyBackup: vi.fn().mockRejectedValue(new Error('')) });
    await recovery.check();
    expect([recovery.checking, recovery.error]).toEqual([false, 'Failed to check recovery backup status']);
  });
});
