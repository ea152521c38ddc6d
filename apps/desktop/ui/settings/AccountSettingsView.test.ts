// The settings view over state units with replaced services: what each section shows and asks.
import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { AccountState } from './account.svelte';
import type { AccountDetails } from './accountApi';
import type { AccountSettings } from './accountSettings';
import AccountSettingsView from './AccountSettingsView.svelte';
import { DeviceList } from './devices.svelte';
import { PasswordForm } from './password.svelte';
import { RecoverySettings } from './recovery.svelte';
import { ThisDeviceSettings } from './thisDevice.svelte';
import { TwoFactorSettings } from './twoFactor.svelte';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function fakeSettings(details: Partial<AccountDetails> = {}, tier = 'patron'): AccountSettings {
  const account: AccountDetails = {
    username: 'alice',
    email: 'alice@example.test',
    is_site_owner: false,
    email_verified: true,
    totp_enabled: false,
    ...details,
  };
  return {
    account: new AccountState({
      fetchAccountDetails: async () => account,
      fetchOwnProfile: async () => ({ patron_tier: tier, avatar_url: null, badge_emblem: 'storm' }),
      uploadFile: vi.fn(),
      setAvatar: vi.fn(),
      setBadgeEmblem: vi.fn(),
      resendVerification: vi.fn(),
      changeEmail: vi.fn(),
      followDevLink: vi.fn(),
      storeEmail: vi.fn(),
      publishAvatar: vi.fn(),
    }),
    password: new PasswordForm(vi.fn()),
    twoFactor: new TwoFactorSettings({
      startTwoFactorSetup: async () => ({ secret: 'ABCDEF', otpauthUrl: 'otpauth://totp/x' }),
      enableTwoFactor: vi.fn(),
      regenerateBackupCodes: vi.fn(),
      disableTwoFactor: vi.fn(),
      qrImage: async () => 'data:image/png;base64,AAAA',
    }),
    devices: new DeviceList({
      listDevices: async () => [
        { id: 'd1', device_label: 'Laptop', created_at: '2026-03-04T12:00:00Z' },
        { id: 'd2', device_label: 'Phone', created_at: '2026-03-05T12:00:00Z' },
      ],
      renameDevice: vi.fn(),
      removeDevice: vi.fn(async () => undefined),
      currentDeviceId: () => 'd1',
    }),
    thisDevice: new ThisDeviceSettings({
      notificationsSupported: () => false,
      isNotificationPermissionGranted: async () => false,
      requestNotificationPermission: async () => false,
      clearDecryptedMessageStore: vi.fn(),
      clearMessageCache: vi.fn(),
    }),
    recovery: new RecoverySettings({
      fetchKeyBackup: async () => null,
      createKeyBackup: vi.fn(),
      deleteKeyBackup: vi.fn(),
      recoverFromKeyBackup: vi.fn(),
      whenEncryptionReady: vi.fn(),
      adoptRecoveredIdentity: vi.fn(),
    }),
  };
}

describe('account settings view', () => {
  it('shows the loaded account: header, emblem grid, devices, notifications and recovery', async () => {
    const onclose = vi.fn();
    const { container } = render(AccountSettingsView, { onclose, settings: fakeSettings({ email_verified: false }) });
    await flush();
    expect(screen.getByText('> Account Settings')).toBeTruthy();
    expect(screen.getByText('· unverified')).toBeTruthy();
    expect(screen.getByText('Email not verified')).toBeTruthy();
    expect(screen.getByText('Pick which emblem your patron badge shows.')).toBeTruthy();
    const emblems = [...container.querySelectorAll('.emblems button')];
    expect(emblems).toHaveLength(16);
    expect(emblems[0].textContent?.trim()).toBe('Default');
    expect(container.querySelector('[data-emblem="storm"][aria-pressed="true"]')).toBeTruthy();
    expect(container.querySelector('[data-emblem="fehu_rune"]')).toBeNull();
    expect(screen.getByText('(this device)').closest('li')?.textContent).toContain('Laptop');
    expect(screen.getByText('Added March 5, 2026')).toBeTruthy();
    expect(screen.getByText("> Notifications aren't supported in this environment.")).toBeTruthy();
    expect(screen.getByText('> No recovery backup set up yet.')).toBeTruthy();

    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Close account settings' }));
    expect(onclose).toHaveBeenCalledTimes(2);
  });

  it('offers the rune to the site owner and tags the header', async () => {
    const { container } = render(AccountSettingsView, {
      onclose: vi.fn(),
      settings: fakeSettings({ is_site_owner: true }),
    });
    await flush();
    expect(screen.getByText('Site owner')).toBeTruthy();
    expect(screen.getByText('As site owner you can use any emblem, including the owner-exclusive rune.')).toBeTruthy();
    expect(container.querySelectorAll('.emblems button')).toHaveLength(17);
    expect(container.querySelector('[data-emblem="fehu_rune"]')).toBeTruthy();
  });

  it('shows the QR image and the manual code during set-up', async () => {
    render(AccountSettingsView, { onclose: vi.fn(), settings: fakeSettings() });
    await flush();
    await fireEvent.click(screen.getByRole('button', { name: 'Enable two-factor authentication' }));
    await flush();
    expect(screen.getByAltText('Two-factor setup QR code').getAttribute('src')).toBe('data:image/png;base64,AAAA');
    expect(screen.getByText('ABCDEF')).toBeTruthy();
    const code = screen.getByLabelText('6-digit code');
    expect([code.getAttribute('pattern'), code.getAttribute('maxlength'), code.getAttribute('autocomplete')]).toEqual([
      '[0-9]{6}',
      '6',
      'one-time-code',
    ]);
  });

  it('asks before removing a device and removes nothing when declined', async () => {
    const settings = fakeSettings();
    const confirm = vi.fn().mockReturnValueOnce(false).mockReturnValueOnce(true);
    const { container } = render(AccountSettingsView, { onclose: vi.fn(), settings, confirm });
    await flush();
    const removeOf = (id: string) =>
      [...container.querySelectorAll(`[data-device-id="${id}"] button`)].find((b) => b.textContent === 'Remove')!;
    await fireEvent.click(removeOf('d1'));
    expect(confirm).toHaveBeenLastCalledWith(expect.stringMatching(/^This is the device you are using right now\./));
    await fireEvent.click(removeOf('d2'));
    await flush();
    expect(confirm).toHaveBeenLastCalledWith(
      'Remove "Phone"? Any messages already sent to it will become permanently unreadable on it.',
    );
    expect(container.querySelector('[data-device-id="d2"]')).toBeNull();
    expect(container.querySelector('[data-device-id="d1"]')).toBeTruthy();
  });

  it('puts the focus in the name field when renaming, wherever the focus was', async () => {
    const { container } = render(AccountSettingsView, { onclose: vi.fn(), settings: fakeSettings(), confirm: vi.fn() });
    await flush();
    const buttonOf = (id: string, text: string) =>
      [...container.querySelectorAll(`[data-device-id="${id}"] button`)].find(
        (b) => b.textContent === text,
      ) as HTMLButtonElement;
    // A button that stays in place keeps the focus through the click (a mouse press elsewhere).
    buttonOf('d1', 'Remove').focus();
    await fireEvent.click(buttonOf('d2', 'Rename'));
    await flush();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Device name' }));
  });
});
