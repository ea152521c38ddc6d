// Error classes of the encryption subsystem. Each carries a user-facing message and names itself,
// so callers can tell them apart by class (or by `name` across module copies).

export class CryptoLibraryError extends Error {
  constructor(message = 'The encryption library failed to load.') {
    super(message);
    this.name = 'CryptoLibraryError';
  }
}

export class DeviceSetupError extends Error {
  constructor(message = 'This device could not be set up for encrypted messaging.') {
    super(message);
    this.name = 'DeviceSetupError';
  }
}

export class RatchetNotSupportedError extends Error {
  constructor(message = 'This device has not opted into the Double Ratchet yet.') {
    super(message);
    this.name = 'RatchetNotSupportedError';
  }
}

export class RatchetVerificationError extends Error {
  constructor(message = "A device's signed prekey signature failed verification.") {
    super(message);
    this.name = 'RatchetVerificationError';
  }
}

export class RatchetTooManySkippedMessagesError extends Error {
  constructor(message = 'Refusing to skip an unreasonable number of message keys.') {
    super(message);
    this.name = 'RatchetTooManySkippedMessagesError';
  }
}

export class RatchetSendBeforeReceiveError extends Error {
  constructor(
    message = "Can't send yet -- no message has been received on this session to ratchet a send chain from.",
  ) {
    super(message);
    this.name = 'RatchetSendBeforeReceiveError';
  }
}

export class NoRatchetSessionError extends Error {
  constructor(message = 'No ratchet session backup exists yet for this device pair.') {
    super(message);
    this.name = 'NoRatchetSessionError';
  }
}

export class RatchetSessionConflictError extends Error {
  constructor(message = 'This ratchet session backup was updated elsewhere; re-fetch before writing again.') {
    super(message);
    this.name = 'RatchetSessionConflictError';
  }
}

export class KeyBackupPassphraseError extends Error {
  constructor(message = 'Incorrect passphrase, or the backup is corrupted.') {
    super(message);
    this.name = 'KeyBackupPassphraseError';
  }
}

export const STORAGE_UNAVAILABLE_MESSAGE =
  'This device cannot store an encryption key (local storage is unavailable, full, or disabled).';

function errorName(error: unknown): string | null {
  return error instanceof Error ? error.name : null;
}

/** The message an error carries, or null when it carries none. */
export function errorMessage(error: unknown): string | null {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return null;
}

/** The line a messaging view shows when encryption cannot be used. */
export function describeEncryptionUnavailable(error: unknown): string {
  switch (errorName(error)) {
    case 'CryptoLibraryError':
      return 'Encrypted messaging is currently unavailable: the encryption library failed to load.';
    case 'DeviceSetupError':
      return `Encrypted messaging is currently unavailable: ${(error as Error).message}`;
    case 'TimeoutError':
      return 'Encrypted messaging is currently unavailable: the server did not respond in time.';
    default:
      return 'Encrypted messaging is currently unavailable due to an unexpected error.';
  }
}
