// Turning a received message into what a view shows: the display text with its placeholders, the
// one-time ratchet decryption of this device's entry (kept in the decrypted-message store), and the
// key to and decryption of an encrypted attachment (the chat layer downloads the file and shows
// it). Nothing here raises into a view except the attachment failures, which carry their text.
import { decryptFile, openBoxedKey, openBoxedText } from './boxes';
import { ATTACHMENT_KEY_RECORD_SUFFIX, KEY_BYTES } from './constants';
import type { DeviceListEntry } from './device-lists';
import { fromBase64Exact } from './encoding';
import { getDecrypted, putDecrypted } from './message-store';
import { parseRatchetMessage } from './ratchet-format';
import type { DecryptionOutcome } from './sender-waits';
import { decryptFromDevice } from './session-manager';

export const UNDECRYPTABLE_TEXT = '[Unable to decrypt this message]';
export const SENT_BEFORE_THIS_DEVICE_TEXT = '[Sent before this device was added]';
export const DISPLAY_ERROR_TEXT = '[This message could not be displayed due to an unexpected error]';
export const DECRYPTING_TEXT = 'Decrypting…';

/** The four texts shown in place of content; never written to a cache as if they were messages. */
export const PLACEHOLDER_TEXTS: readonly string[] = [
  UNDECRYPTABLE_TEXT,
  SENT_BEFORE_THIS_DEVICE_TEXT,
  DISPLAY_ERROR_TEXT,
  DECRYPTING_TEXT,
];

/** Whether a shown text stands in for content this device could not (yet) read. */
export const isPlaceholderText = (text: string | null | undefined): boolean =>
  typeof text === 'string' && PLACEHOLDER_TEXTS.includes(text);

/** A recipient entry as received: the one addressed to each device. */
export interface IncomingRecipientEntry {
  device_id: string;
  ciphertext: string;
  nonce: string;
  sender_public_key: string;
  ratchet_header_json?: string | null;
  attachment_key_ciphertext?: string | null;
  attachment_key_nonce?: string | null;
  attachment_key_ratchet_header_json?: string | null;
}

/** The fields of a received message (direct or channel) that display resolution reads. */
export interface EncryptedMessage {
  id: string;
  is_encrypted?: boolean;
  content?: string | null;
  nonce?: string | null;
  attachment_url?: string | null;
  attachment_filename?: string | null;
  attachment_mime_type?: string | null;
  attachment_nonce?: string | null;
  recipients?: unknown;
}

export type MessageKind = 'direct' | 'channel';

export interface TextState {
  status: 'loading' | 'done';
  text: string | null;
}

/** Views keep their states in a Map or a plain record keyed by message id. */
export type StateLookup<T> = ReadonlyMap<string, T> | Readonly<Record<string, T | undefined>>;

function lookup<T>(states: StateLookup<T>, id: string): T | undefined {
  if (states instanceof Map) return states.get(id);
  return Object.hasOwn(states, id) ? (states as Record<string, T | undefined>)[id] : undefined;
}

const LOG_TEXT = {
  direct: {
    display: 'Unexpected error while preparing a DM for display:',
    ratchet: 'Failed to decrypt a ratchet-encrypted direct message:',
  },
  channel: {
    display: 'Unexpected error while preparing a channel message for display:',
    ratchet: 'Failed to decrypt a ratchet-encrypted channel message:',
  },
} as const;

/** This device's entry among the message's recipients, or null. */
export function findOwnEntry(message: EncryptedMessage, ownDeviceId: string | null): IncomingRecipientEntry | null {
  if (!ownDeviceId || !Array.isArray(message.recipients)) return null;
  const entry: unknown = message.recipients.find(
    (candidate: unknown) =>
      typeof candidate === 'object' &&
      candidate !== null &&
      (candidate as { device_id?: unknown }).device_id === ownDeviceId,
  );
  return (entry as IncomingRecipientEntry | undefined) ?? null;
}

export interface DisplayOptions {
  kind: MessageKind;
  ownDeviceId: string | null;
  ownPrivateKey: string | null;
  /** Direct conversations only: the partner's account key for legacy single-ciphertext messages. */
  legacyPartnerPublicKey?: string | null;
}

/** The text to show for a message, or one of the placeholders. */
export function resolveDisplayText(
  message: EncryptedMessage,
  textStates: StateLookup<TextState>,
  options: DisplayOptions,
): string {
  try {
    if (!message.is_encrypted) return typeof message.content === 'string' ? message.content : '';
    if (!options.ownPrivateKey) return UNDECRYPTABLE_TEXT;
    if (options.kind === 'direct' && message.content !== null && message.content !== undefined) {
      if (!options.legacyPartnerPublicKey || !message.nonce) return UNDECRYPTABLE_TEXT;
      return (
        openBoxedText(message.content, message.nonce, options.legacyPartnerPublicKey, options.ownPrivateKey) ??
        UNDECRYPTABLE_TEXT
      );
    }
    const own = findOwnEntry(message, options.ownDeviceId);
    if (!own) return SENT_BEFORE_THIS_DEVICE_TEXT;
    if (own.ratchet_header_json) {
      const state = lookup(textStates, message.id);
      if (!state || state.status === 'loading') return DECRYPTING_TEXT;
      return state.text ?? UNDECRYPTABLE_TEXT;
    }
    return openBoxedText(own.ciphertext, own.nonce, own.sender_public_key, options.ownPrivateKey) ?? UNDECRYPTABLE_TEXT;
  } catch (error) {
    console.warn(LOG_TEXT[options.kind].display, error);
    return DISPLAY_ERROR_TEXT;
  }
}

/** Whether a message's own entry still waits for its one ratchet decryption. */
export function needsRatchetDecryption(
  message: EncryptedMessage,
  textStates: StateLookup<TextState>,
  ownDeviceId: string | null,
  kind: MessageKind,
): boolean {
  if (!message.is_encrypted || lookup(textStates, message.id)) return false;
  if (kind === 'direct' && message.content !== null && message.content !== undefined) return false;
  return !!findOwnEntry(message, ownDeviceId)?.ratchet_header_json;
}

/** Whether an encrypted attachment still needs decrypting. */
export function needsAttachmentDecryption(message: EncryptedMessage, attachmentStates: StateLookup<unknown>): boolean {
  return (
    !!message.attachment_url &&
    !!message.is_encrypted &&
    !!message.attachment_nonce &&
    !lookup(attachmentStates, message.id)
  );
}

export interface DeviceLookup {
  kind: MessageKind;
  /** The current device list of the conversation or channel. */
  devices: () => readonly DeviceListEntry[];
  /** The direct view refetches its participant devices once when a sender is not listed. */
  refetchDevices?: () => Promise<readonly DeviceListEntry[]>;
  /** A view's own sender lookup (the channel view's shares one refetch among all waiting messages). */
  findSender?: (senderPublicKey: string) => Promise<DeviceListEntry | null>;
}

async function findSenderDevice(senderPublicKey: string, lookupDevices: DeviceLookup): Promise<DeviceListEntry | null> {
  if (lookupDevices.findSender) return lookupDevices.findSender(senderPublicKey);
  const listed = lookupDevices.devices().find((device) => device.public_key === senderPublicKey);
  if (listed || !lookupDevices.refetchDevices) return listed ?? null;
  const refreshed = await lookupDevices.refetchDevices();
  return refreshed.find((device) => device.public_key === senderPublicKey) ?? null;
}

export interface RatchetTextContext extends DeviceLookup {
  setTextState: (messageId: string, state: TextState) => void;
}

/**
 * Decrypts this device's ratchet entry once, or reads the text kept from an earlier decryption.
 * A sender missing from the device list shows as undecryptable but is not final: nothing was
 * consumed, so the caller may try again once the list names the sender.
 */
export async function decryptRatchetText(
  message: EncryptedMessage,
  ownEntry: IncomingRecipientEntry,
  context: RatchetTextContext,
): Promise<DecryptionOutcome> {
  context.setTextState(message.id, { status: 'loading', text: null });
  try {
    const kept = await getDecrypted(message.id);
    if (kept !== null) {
      context.setTextState(message.id, { status: 'done', text: kept });
      return 'settled';
    }
    const sender = await findSenderDevice(ownEntry.sender_public_key, context);
    if (!sender) {
      context.setTextState(message.id, { status: 'done', text: null });
      return 'sender-unlisted';
    }
    const ratchetMessage = parseRatchetMessage(ownEntry.ratchet_header_json ?? '', ownEntry.ciphertext, ownEntry.nonce);
    const text = await decryptFromDevice(sender.device_id, ratchetMessage);
    if (text !== null) await putDecrypted(message.id, text);
    context.setTextState(message.id, { status: 'done', text });
  } catch (error) {
    console.warn(LOG_TEXT[context.kind].ratchet, error);
    context.setTextState(message.id, { status: 'done', text: null });
  }
  return 'settled';
}

export interface AttachmentKeyContext extends DeviceLookup {
  ownDeviceId: string | null;
  ownPrivateKey: string | null;
}

function decodeFileKey(text: string | null): Uint8Array | null {
  if (text === null) return null;
  try {
    return fromBase64Exact(text, KEY_BYTES);
  } catch {
    return null;
  }
}

async function attachmentKey(
  message: EncryptedMessage,
  entry: IncomingRecipientEntry,
  context: AttachmentKeyContext,
): Promise<Uint8Array | null> {
  const recordId = message.id + ATTACHMENT_KEY_RECORD_SUFFIX;
  const kept = decodeFileKey(await getDecrypted(recordId));
  if (kept) return kept;
  if (entry.attachment_key_ratchet_header_json) {
    const sender = await findSenderDevice(entry.sender_public_key, context);
    if (!sender) throw new SenderUnlisted();
    const keyMessage = parseRatchetMessage(
      entry.attachment_key_ratchet_header_json,
      entry.attachment_key_ciphertext ?? '',
      entry.attachment_key_nonce ?? '',
    );
    const keyText = await decryptFromDevice(sender.device_id, keyMessage);
    if (keyText === null) return null;
    await putDecrypted(recordId, keyText);
    return decodeFileKey(keyText);
  }
  return openBoxedKey(
    entry.attachment_key_ciphertext,
    entry.attachment_key_nonce,
    entry.sender_public_key,
    context.ownPrivateKey,
  );
}

/** An expected failure of attachment decryption, shown with its own text. */
export class AttachmentFailure extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'AttachmentFailure';
  }
}

/** The key's sender is not in the device list (yet): undecryptable for now, worth another try. */
export class SenderUnlisted extends AttachmentFailure {
  constructor() {
    super(UNDECRYPTABLE_TEXT);
  }
}

/**
 * This device's key to a message's attachment: kept from an earlier decryption, or read from its
 * own recipient entry. Fails with an `AttachmentFailure` saying why it cannot be had.
 */
export async function openAttachmentKey(message: EncryptedMessage, context: AttachmentKeyContext): Promise<Uint8Array> {
  if (!context.ownPrivateKey || !context.ownDeviceId) throw new AttachmentFailure('Encryption keys not ready yet');
  const entry = findOwnEntry(message, context.ownDeviceId);
  if (!entry?.attachment_key_ciphertext || !entry.attachment_key_nonce) {
    throw new AttachmentFailure(SENT_BEFORE_THIS_DEVICE_TEXT);
  }
  const key = await attachmentKey(message, entry, context);
  if (!key) throw new AttachmentFailure(UNDECRYPTABLE_TEXT);
  return key;
}

/** The attachment's plaintext from its downloaded ciphertext; fails when it does not open. */
export function openAttachment(message: EncryptedMessage, ciphertext: Uint8Array, key: Uint8Array): Uint8Array {
  const plaintext = decryptFile(ciphertext, message.attachment_nonce, key);
  if (!plaintext) throw new AttachmentFailure(UNDECRYPTABLE_TEXT);
  return plaintext;
}
