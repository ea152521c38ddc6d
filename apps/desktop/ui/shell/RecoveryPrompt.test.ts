// @vitest-environment jsdom
// The recovery prompt's three modes, its busy labels and its error line.
import { fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { KeyBackupPassphraseError } from '../crypto/errors';
import {
  e2eDeviceIdentity,
  e2eRecoveryCheckError,
  e2eRecoveryPromptVisible,
  resetEncryptionReadiness,
} from '../crypto/readiness';
import RecoveryPrompt from './RecoveryPrompt.svelte';

vi.mock('../crypto/key-backup', () => ({
  recoverFromKeyBackup: vi.fn(),
  needsRecoveryPrompt: vi.fn(() => new Promise(() => undefined)),
}));
vi.mock('../crypto/identity', async (original) => ({
  ...(await original<typeof import('../crypto/identity')>()),
  ensureDeviceIdentity: vi.fn(),
}));
vi.mock('../crypto/prekeys', async (original) => ({
  ...(await original<typeof import('../crypto/prekeys')>()),
  runPrekeyMaintenance: vi.fn(async () => undefined),
}));
const { recoverFromKeyBackup } = await import('../crypto/key-backup');
const { ensureDeviceIdentity } = await import('../crypto/identity');

const identity = { publicKey: 'pub', privateKey: 'priv', deviceId: 'dev' };

beforeEach(() => {
  resetEncryptionReadiness();
  e2eRecoveryPromptVisible.set(true);
});
afterEach(() => vi.clearAllMocks());

describe('RecoveryPrompt', () => {
  it('offers the two choices, then asks for the passphrase', async () => {
    render(RecoveryPrompt);
    expect(screen.getByRole('dialog', { name: '> Encrypted messaging on this device' })).toBeTruthy();
    expect(screen.getByText(/This account has a recovery backup set up\./)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'I have my recovery passphrase' }));
    const field = screen.getByLabelText('Recovery passphrase') as HTMLInputElement;
    expect(field.type).toBe('password');
    expect(field.getAttribute('autocomplete')).toBe('off');
    expect((screen.getByRole('button', { name: 'Recover my key' }) as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(screen.getByRole('button', { name: "I don't have it -- start fresh" })).toBeTruthy();
  });

  it('shows a wrong passphrase as its message and keeps the prompt', async () => {
    vi.mocked(recoverFromKeyBackup).mockRejectedValue(new KeyBackupPassphraseError());
    render(RecoveryPrompt);
    await fireEvent.click(screen.getByRole('button', { name: 'I have my recovery passphrase' }));
    await fireEvent.input(screen.getByLabelText('Recovery passphrase'), { target: { value: 'wrong one' } });
    await fireEvent.keyDown(screen.getByLabelText('Recovery passphrase'), { key: 'Enter' });
    expect(await screen.findByText('> Incorrect passphrase, or the backup is corrupted.')).toBeTruthy();
    expect(recoverFromKeyBackup).toHaveBeenCalledWith('wrong one');
    expect(get(e2eRecoveryPromptVisible)).toBe(true);
  });

  it('completes set-up with the recovered identity', async () => {
    vi.mocked(recoverFromKeyBackup).mockResolvedValue(identity);
    render(RecoveryPrompt);
    await fireEvent.click(screen.getByRole('button', { name: 'I have my recovery passphrase' }));
    await fireEvent.input(screen.getByLabelText('Recovery passphrase'), { target: { value: 'right one' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Recover my key' }));
    await vi.waitFor(() => expect(get(e2eDeviceIdentity)).toEqual(identity));
    expect(get(e2eRecoveryPromptVisible)).toBe(false);
  });

  it('starts fresh, showing a failure with its message', async () => {
    vi.mocked(ensureDeviceIdentity).mockRejectedValueOnce(new Error('Failed to register this device.'));
    render(RecoveryPrompt);
    await fireEvent.click(screen.getByRole('button', { name: "I don't have it -- start fresh" }));
    expect(await screen.findByText('> Failed to register this device.')).toBeTruthy();
    vi.mocked(ensureDeviceIdentity).mockResolvedValueOnce(identity);
    await fireEvent.click(screen.getByRole('button', { name: "I don't have it -- start fresh" }));
    await vi.waitFor(() => expect(get(e2eDeviceIdentity)).toEqual(identity));
  });

  it('in the check-failed mode offers trying again or starting fresh', async () => {
    e2eRecoveryCheckError.set('Timed out checking for an existing recovery backup.');
    render(RecoveryPrompt);
    expect(screen.getByText(/We couldn't check whether this account has a recovery backup set up/)).toBeTruthy();
    expect(screen.getByText('> Timed out checking for an existing recovery backup.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Start fresh with a new key instead' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(get(e2eRecoveryCheckError)).toBeNull();
  });
});
