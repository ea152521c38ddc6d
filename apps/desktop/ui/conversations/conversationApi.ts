// The conversations API: the list, one conversation per pair, its message pages and the send with
// per-device entries, plus the user directory the "new message" dialog searches.
import { authFetch, readJsonTolerant, responseErrorText, withTimeout } from '../core/api';
import type { DeviceListEntry } from '../crypto/device-lists';
import {
  buildEncryptedPayload,
  toWireRecipientEntry,
  type AttachmentMetadata,
  type WireRecipientEntry,
} from '../crypto/envelopes';
import { MESSAGE_REQUEST_TIMEOUT_MS } from '../chat/constants';
import { apiUrl, fetchMessagePage, uploadFile, type ListOptions } from '../chat/messageApi';
import type { ConversationRecord, UserSummary } from './types';
import type { DirectMessage } from '../core/records';

export class SendDirectMessageError extends Error {
  readonly status: number;
  readonly serverMessage: string | null;

  constructor(status: number, serverMessage: string | null) {
    super(serverMessage ?? 'Failed to send direct message');
    this.name = 'SendDirectMessageError';
    this.status = status;
    this.serverMessage = serverMessage;
  }
}

async function getList<T>(address: string, fallback: string): Promise<T[]> {
  const response = await authFetch(address);
  if (!response.ok) throw new Error(await responseErrorText(response, fallback));
  const body = await readJsonTolerant(response);
  return Array.isArray(body) ? (body as T[]) : [];
}

export const fetchConversations = () =>
  getList<ConversationRecord>(apiUrl('conversations'), 'Failed to fetch conversations');

export const fetchUsers = () => getList<UserSummary>(apiUrl('users'), 'Failed to fetch users');

export async function createConversation(participantId: string): Promise<ConversationRecord> {
  const response = await authFetch(apiUrl('conversations'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ participant_id: participantId }),
  });
  if (!response.ok) throw new Error(await responseErrorText(response, 'Failed to create conversation'));
  return (await readJsonTolerant(response)) as ConversationRecord;
}

export function fetchConversationMessages(conversationId: string, options: ListOptions = {}): Promise<DirectMessage[]> {
  return fetchMessagePage<DirectMessage>(apiUrl('conversations', conversationId, 'messages'), options);
}

export interface SendOptions {
  /** Per-device entries; without them the plain form is sent. */
  encryptedFor?: WireRecipientEntry[] | null;
  senderDeviceId?: string | null;
  attachmentNonce?: string | null;
  isEncrypted?: boolean;
  nonce?: string | null;
}

export async function sendConversationMessage(
  conversationId: string,
  text: string | null,
  attachment: AttachmentMetadata | null,
  options: SendOptions = {},
): Promise<DirectMessage> {
  const withEntries = !!options.encryptedFor;
  const body = {
    conversation_id: conversationId,
    content: withEntries ? null : text,
    attachment_url: attachment?.url ?? null,
    attachment_filename: attachment?.filename ?? null,
    attachment_size: attachment?.size ? attachment.size : null,
    attachment_mime_type: attachment?.mime_type ?? null,
    attachment_nonce: withEntries ? (options.attachmentNonce ?? null) : null,
    // Entries are encryption: the record is flagged so, so that every reader resolves it through
    // its own entry instead of the (absent) content.
    is_encrypted: withEntries ? true : (options.isEncrypted ?? false),
    nonce: withEntries ? null : (options.nonce ?? null),
    encrypted_for: withEntries ? options.encryptedFor : null,
    sender_device_id: withEntries ? (options.senderDeviceId ?? null) : null,
  };
  return withTimeout(
    (async () => {
      const response = await authFetch(apiUrl('conversations', conversationId, 'messages'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (!response.ok) {
        const answer = (await readJsonTolerant(response)) as { error?: unknown } | null;
        throw new SendDirectMessageError(response.status, typeof answer?.error === 'string' ? answer.error : null);
      }
      return (await readJsonTolerant(response)) as DirectMessage;
    })(),
    MESSAGE_REQUEST_TIMEOUT_MS,
    'Timed out sending message.',
  );
}

export interface EncryptedSend {
  conversationId: string;
  /** Already trimmed; may be empty when a file travels alone. */
  text: string;
  file: File | null;
  devices: DeviceListEntry[];
  ownDeviceId: string;
}

/** Encrypts for every device of both participants and sends. */
export async function sendEncryptedDirectMessage(input: EncryptedSend): Promise<DirectMessage> {
  const payload = await buildEncryptedPayload(input.text, input.devices, input.file, uploadFile);
  return sendConversationMessage(input.conversationId, null, payload.attachment ?? null, {
    encryptedFor: payload.entries.map(toWireRecipientEntry),
    senderDeviceId: input.ownDeviceId,
    attachmentNonce: payload.attachmentNonce ?? null,
  });
}
