// Sending with the one retry after a changed device set, and the failure turned into an outcome
// that the view reports (the views own every dialog).
import type { DeviceListEntry } from '../crypto/device-lists';
import { isDeviceSetMismatch } from '../crypto/envelopes';
import { describeEncryptionUnavailable } from '../crypto/errors';

/** Sends; after a device-set mismatch refetches the devices and sends exactly once more. */
export async function sendWithDeviceRetry<R>(
  send: (devices: DeviceListEntry[]) => Promise<R>,
  devices: DeviceListEntry[],
  refetch: () => Promise<DeviceListEntry[]>,
): Promise<R> {
  try {
    return await send(devices);
  } catch (error) {
    if (!isDeviceSetMismatch(error)) throw error;
    return send(await refetch());
  }
}

export type SendFailure =
  | { kind: 'devices-changed' }
  | { kind: 'slowmode'; retryAfterSeconds: number | null }
  | { kind: 'encryption'; text: string }
  | { kind: 'timeout' }
  | { kind: 'refused'; message: string }
  | { kind: 'network' };

export type SendOutcome = { kind: 'sent' } | { kind: 'skipped' } | SendFailure;

interface FailureFields {
  name?: string;
  status?: number;
  serverMessage?: string | null;
  retryAfterSeconds?: number | null;
}

/**
 * The report for a failed send, in this order: a device set that changed again, a slowmode refusal,
 * an encryption failure, a timeout, a channel refusal with the server's reason, anything else.
 */
export function classifySendFailure(error: unknown): SendFailure {
  const failure = (error ?? {}) as FailureFields;
  const channelRefusal = failure.name === 'SendChannelMessageError';
  if (isDeviceSetMismatch(error)) return { kind: 'devices-changed' };
  if (channelRefusal && failure.status === 429)
    return { kind: 'slowmode', retryAfterSeconds: failure.retryAfterSeconds ?? null };
  if (failure.name === 'CryptoLibraryError' || failure.name === 'DeviceSetupError') {
    return { kind: 'encryption', text: describeEncryptionUnavailable(error) };
  }
  if (failure.name === 'TimeoutError') return { kind: 'timeout' };
  if (channelRefusal && failure.status === 400 && failure.serverMessage) {
    return { kind: 'refused', message: failure.serverMessage };
  }
  return { kind: 'network' };
}

export const TIMED_OUT_SENDING_TEXT = 'Timed out sending message. Please try again.';
export const NETWORK_SENDING_TEXT = 'Network error while sending message';

/** The alert text for a failure that is reported in a dialog; null for those shown otherwise. */
export function sendFailureAlert(failure: SendOutcome, devicesChangedText: string): string | null {
  switch (failure.kind) {
    case 'devices-changed':
      return devicesChangedText;
    case 'timeout':
      return TIMED_OUT_SENDING_TEXT;
    case 'refused':
      return failure.message;
    case 'network':
      return NETWORK_SENDING_TEXT;
    default:
      return null;
  }
}
