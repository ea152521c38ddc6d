// The account settings' pure rules: validations, texts with counts, emblem availability, the
// confirmation texts and the backup-codes file.
import { GUILD_EMBLEMS, OWNER_EMBLEM, PATRON_EMBLEMS } from '../servers/emblems';

export const MIN_NEW_PASSWORD_LENGTH = 6;
export const MIN_RECOVERY_PASSPHRASE_LENGTH = 8;
export const BACKUP_CODES_FILE_NAME = 'tesmora-backup-codes.txt';

/** A failure's own message, or the section's fallback when it has none. */
export function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

/** The emblems a user may choose, in display order: the families, then the rune for the site owner. */
export function availableEmblems(isSiteOwner: boolean): string[] {
  return [...PATRON_EMBLEMS, ...GUILD_EMBLEMS, ...(isSiteOwner ? [OWNER_EMBLEM] : [])];
}

export function emblemPrompt(isSiteOwner: boolean, tier: string): string {
  return isSiteOwner
    ? 'As site owner you can use any emblem, including the owner-exclusive rune.'
    : `Pick which emblem your ${tier} badge shows.`;
}

/** Why a password change cannot be sent, or null when it can. */
export function passwordChangeProblem(newPassword: string, confirmation: string): string | null {
  return newPassword === confirmation ? null : "The new passwords don't match";
}

export function passwordChangedText(otherSessionsEnded: number): string {
  if (otherSessionsEnded === 0) return 'Password changed.';
  const plural = otherSessionsEnded === 1 ? '' : 's';
  return `Password changed. You were logged out on ${otherSessionsEnded} other device${plural}.`;
}

export function emailChangedText(verificationRequired: boolean): string {
  return verificationRequired
    ? 'Email updated. Verify it below before you can join new servers.'
    : 'Email updated. Use it the next time you log in.';
}

/** Why a recovery passphrase cannot be used, or null when it can. */
export function recoveryPassphraseProblem(passphrase: string, confirmation: string): string | null {
  if (passphrase.length < MIN_RECOVERY_PASSPHRASE_LENGTH) return 'Choose a passphrase of at least 8 characters.';
  if (passphrase !== confirmation) return "The passphrases don't match.";
  return null;
}

export function deviceRemovalQuestion(isCurrentDevice: boolean, label: string): string {
  return isCurrentDevice
    ? 'This is the device you are using right now. Removing it means THIS device will no longer be able to read any new encrypted messages until you set it up again. Continue?'
    : `Remove "${label}"? Any messages already sent to it will become permanently unreadable on it.`;
}

/** The backup codes as the downloaded text file holds them. */
export function backupCodesFileText(codes: readonly string[]): string {
  const lines = ['Tesmora two-factor backup codes', '', 'Each code works once. Keep them somewhere safe.', ''];
  return `${[...lines, ...codes].join('\n')}\n`;
}

/** A server time as a local long date. */
export function localDate(serverTime: string): string {
  const date = new Date(serverTime);
  return Number.isNaN(date.getTime()) ? serverTime : date.toLocaleDateString('en-US', { dateStyle: 'long' });
}

export const CONFIRMATIONS = {
  clearHistory:
    "Clear cached message history on THIS device? Messages whose live encryption keys are already gone won't be readable again until they're sent again. This does not delete anything from the server or from your other devices.",
  saveRecovery:
    "If you forget this passphrase, there is NO way to recover it or the backup it protects -- not even Tesmora's server operators can help. Continue?",
  removeRecovery:
    'Remove your recovery backup? If you lose every device after this, old encrypted messages will never be recoverable.',
  recoverHere:
    "This will REPLACE this device's current encryption key with the one recovered from your backup. Going forward, this device will send and receive encrypted messages under the recovered key instead -- this device's current key (and anything that still relies on it) is left behind. Continue?",
} as const;
