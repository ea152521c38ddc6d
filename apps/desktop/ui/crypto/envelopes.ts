// Per-device message envelopes: one recipient entry per device entitled to read a message (Double
// Ratchet where the device publishes prekeys, a public-key box otherwise or for this device's own
// copy), attachment encryption with the file key wrapped per device, and the device-set rule.
import { boxKey, boxText, encryptFile } from './boxes';
import { toBase64 } from './encoding';
import { RatchetNotSupportedError } from './errors';
import type { DeviceListEntry } from './device-lists';
import { ensureDeviceIdentity } from './identity';
import { serializeRatchetHeader } from './ratchet-format';
import { encryptForDevice } from './session-manager';

export interface RecipientEntry {
  deviceId: string;
  ciphertext: string;
  nonce: string;
  attachmentKeyCiphertext?: string | null;
  attachmentKeyNonce?: string | null;
  ratchetHeaderJson?: string | null;
  attachmentKeyRatchetHeaderJson?: string | null;
}

/** The wire form of an entry: all seven members, null where there is no value. */
export interface WireRecipientEntry {
  device_id: string;
  ciphertext: string;
  nonce: string;
  attachment_key_ciphertext: string | null;
  attachment_key_nonce: string | null;
  ratchet_header_json: string | null;
  attachment_key_ratchet_header_json: string | null;
}

export function toWireRecipientEntry(entry: RecipientEntry): WireRecipientEntry {
  return {
    device_id: entry.deviceId,
    ciphertext: entry.ciphertext,
    nonce: entry.nonce,
    attachment_key_ciphertext: entry.attachmentKeyCiphertext ?? null,
    attachment_key_nonce: entry.attachmentKeyNonce ?? null,
    ratchet_header_json: entry.ratchetHeaderJson ?? null,
    attachment_key_ratchet_header_json: entry.attachmentKeyRatchetHeaderJson ?? null,
  };
}

interface Sealed {
  ciphertext: string;
  nonce: string;
  ratchetHeaderJson: string | null;
}

/** Seals a payload for one device: ratchet for other devices, box for ours or when unsupported. */
async function sealForDevice(device: DeviceListEntry, plaintext: string, box: () => Sealed): Promise<Sealed> {
  const identity = await ensureDeviceIdentity();
  if (device.device_id === identity.deviceId) return box();
  try {
    const message = await encryptForDevice(device.device_id, plaintext);
    return { ciphertext: message.ciphertext, nonce: message.nonce, ratchetHeaderJson: serializeRatchetHeader(message) };
  } catch (error) {
    if (error instanceof RatchetNotSupportedError) return box();
    throw error;
  }
}

export async function makeRecipientEntry(device: DeviceListEntry, text: string): Promise<RecipientEntry> {
  const { privateKey } = await ensureDeviceIdentity();
  const sealed = await sealForDevice(device, text, () => ({
    ...boxText(text, device.public_key, privateKey),
    ratchetHeaderJson: null,
  }));
  return { deviceId: device.device_id, ...sealed };
}

/** Wraps an attachment's file key for one device (ratchet messages carry the key as base64 text). */
export async function wrapFileKey(device: DeviceListEntry, fileKey: Uint8Array): Promise<Sealed> {
  const { privateKey } = await ensureDeviceIdentity();
  return sealForDevice(device, toBase64(fileKey), () => ({
    ...boxKey(fileKey, device.public_key, privateKey),
    ratchetHeaderJson: null,
  }));
}

/** Uploads the encrypted attachment blob (the upload operation of the message service); gives its url. */
export type AttachmentUploader = (blob: Blob, filename: string) => Promise<string>;

export interface AttachmentMetadata {
  url: string;
  filename: string;
  size: number;
  mime_type: string;
}

export interface EncryptedPayload {
  entries: RecipientEntry[];
  attachment?: AttachmentMetadata;
  attachmentNonce?: string;
}

/**
 * Builds the entries for a text (possibly empty) and every device; with a file, encrypts and
 * uploads it once and wraps its key per device, the text always preceding the key on a device's
 * ratchet.
 */
export async function buildEncryptedPayload(
  text: string,
  devices: DeviceListEntry[],
  file?: File | null,
  upload?: AttachmentUploader,
): Promise<EncryptedPayload> {
  if (!file) return { entries: await Promise.all(devices.map((device) => makeRecipientEntry(device, text))) };
  if (!upload) throw new Error('No upload operation was given for the attachment.');
  const bytes = new Uint8Array(await file.arrayBuffer());
  const encrypted = encryptFile(bytes);
  const url = await upload(
    new Blob([new Uint8Array(encrypted.ciphertext)], { type: 'application/octet-stream' }),
    file.name,
  );
  const entries = await Promise.all(
    devices.map(async (device) => {
      const entry = await makeRecipientEntry(device, text);
      const wrapped = await wrapFileKey(device, encrypted.fileKey);
      return {
        ...entry,
        attachmentKeyCiphertext: wrapped.ciphertext,
        attachmentKeyNonce: wrapped.nonce,
        attachmentKeyRatchetHeaderJson: wrapped.ratchetHeaderJson,
      };
    }),
  );
  return {
    entries,
    attachment: {
      url,
      filename: file.name,
      size: bytes.length,
      mime_type: file.type || 'application/octet-stream',
    },
    attachmentNonce: encrypted.nonce,
  };
}

/** A send refused because its entries no longer match the registered devices. */
export function isDeviceSetMismatch(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false;
  const { status, serverMessage } = error as { status?: unknown; serverMessage?: unknown };
  return (
    status === 400 &&
    typeof serverMessage === 'string' &&
    (serverMessage.includes('device_id') ||
      serverMessage.includes('must contain exactly every currently-registered device'))
  );
}
