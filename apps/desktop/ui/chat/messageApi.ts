// Every REST call on channel messages, and the send operation with its failure class.
import { apiPath, authFetch, getServerUrl, readJsonTolerant, responseErrorText, withTimeout } from '../core/api';
import { buildEncryptedPayload, toWireRecipientEntry } from '../crypto/envelopes';
import type { DeviceListEntry } from '../crypto/device-lists';
import { MESSAGE_REQUEST_TIMEOUT_MS } from './constants';
import { parseRetryAfter } from './slowmode';
import type { ChannelMessage, Reaction } from '../core/records';

/** An address under the API with every segment percent-encoded, so no id can redirect a call. */
export function apiUrl(...segments: string[]): string {
  return getServerUrl() + apiPath(...segments);
}

export class SendChannelMessageError extends Error {
  readonly status: number;
  readonly serverMessage: string | null;
  readonly retryAfterSeconds: number | null;

  constructor(status: number, serverMessage: string | null, retryAfterSeconds: number | null) {
    super(serverMessage ?? 'Failed to send message');
    this.name = 'SendChannelMessageError';
    this.status = status;
    this.serverMessage = serverMessage;
    this.retryAfterSeconds = retryAfterSeconds;
  }
}

export interface ListOptions {
  limit?: number;
  before?: string;
  deviceId?: string | null;
}

/** GET of one page of a message list (a channel's or a conversation's), oldest first. */
export function fetchMessagePage<T>(address: string, options: ListOptions = {}): Promise<T[]> {
  const query = new URLSearchParams();
  if (options.limit !== undefined) query.set('limit', String(options.limit));
  if (options.before) query.set('before', options.before);
  if (options.deviceId) query.set('device_id', options.deviceId);
  const search = query.size > 0 ? `?${query}` : '';
  return withTimeout(
    (async () => {
      const response = await authFetch(address + search);
      if (!response.ok) throw new Error('Failed to fetch messages');
      const body = await readJsonTolerant(response);
      return Array.isArray(body) ? (body as T[]) : [];
    })(),
    MESSAGE_REQUEST_TIMEOUT_MS,
    'Timed out loading messages.',
  );
}

export function listMessages(channelId: string, options: ListOptions = {}): Promise<ChannelMessage[]> {
  return fetchMessagePage<ChannelMessage>(apiUrl('channels', channelId, 'messages'), options);
}

export async function listPinned(channelId: string): Promise<ChannelMessage[]> {
  const response = await authFetch(apiUrl('channels', channelId, 'pinned'));
  if (!response.ok) throw new Error('Failed to fetch pinned messages');
  const body = await readJsonTolerant(response);
  return Array.isArray(body) ? (body as ChannelMessage[]) : [];
}

/** The message request rule: JSON body only when given; a refusal carries the server's text. */
async function messageRequest<T = unknown>(method: string, url: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await authFetch(url, init);
  if (!response.ok) throw new Error(await responseErrorText(response, `Request failed (${response.status})`));
  return (await readJsonTolerant(response)) as T;
}

const messageUrl = (messageId: string, ...rest: string[]) => apiUrl('messages', messageId, ...rest);

export async function editMessage(messageId: string, content: string): Promise<void> {
  const response = await authFetch(messageUrl(messageId), {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ content }),
  });
  if (!response.ok) throw new Error(await responseErrorText(response, 'Could not edit message'));
}

export const deleteMessage = (id: string) => messageRequest('DELETE', messageUrl(id));
export const hideMessage = (id: string) => messageRequest('POST', messageUrl(id, 'hide'));
export const unhideMessage = (id: string) => messageRequest('DELETE', messageUrl(id, 'hide'));
export const lockMessage = (id: string) => messageRequest('POST', messageUrl(id, 'lock'));
export const unlockMessage = (id: string) => messageRequest('DELETE', messageUrl(id, 'lock'));
export const pinMessage = (id: string) => messageRequest('POST', messageUrl(id, 'pin'), { reveal_plaintext: null });

export interface UnpinAnswer {
  requires_confirmation?: boolean;
  warning?: string | null;
  deleted?: boolean;
}

export async function unpinMessage(id: string, confirm = false): Promise<UnpinAnswer> {
  const answer = await messageRequest<UnpinAnswer | null>(
    'DELETE',
    messageUrl(id, 'pin') + (confirm ? '?confirm=true' : ''),
  );
  return answer ?? {};
}

export const setPinVisibility = (id: string, plaintext: string | null) =>
  messageRequest('PUT', messageUrl(id, 'pin-visibility'), { plaintext_content: plaintext });

function reactionsOf(answer: { reactions?: unknown } | null): Reaction[] {
  return Array.isArray(answer?.reactions) ? (answer.reactions as Reaction[]) : [];
}

export async function addReaction(id: string, emoji: string): Promise<Reaction[]> {
  return reactionsOf(await messageRequest('POST', messageUrl(id, 'reactions'), { emoji }));
}

export async function removeReaction(id: string, emoji: string): Promise<Reaction[]> {
  return reactionsOf(await messageRequest('DELETE', messageUrl(id, 'reactions', emoji)));
}

/** Uploads a file (for messages: the encrypted blob) and answers its address. */
export async function uploadFile(file: Blob, filename: string): Promise<string> {
  const form = new FormData();
  form.append('file', file, filename);
  const response = await authFetch(apiUrl('upload'), { method: 'POST', body: form });
  if (!response.ok) throw new Error(await responseErrorText(response, 'Upload failed'));
  const body = (await readJsonTolerant(response)) as { url?: unknown } | null;
  if (typeof body?.url !== 'string') throw new Error('Upload failed');
  return body.url;
}

export interface SendInput {
  channelId: string;
  /** Already trimmed. */
  text: string;
  devices: DeviceListEntry[];
  file?: File | null;
  ownDeviceId: string;
  mentionedUserIds: string[];
}

/** Encrypts for every member device, posts, and answers the stored record. */
export async function sendChannelMessage(input: SendInput): Promise<ChannelMessage> {
  const payload = await buildEncryptedPayload(input.text, input.devices, input.file, uploadFile);
  const attachment = payload.attachment;
  const body = {
    attachment_url: attachment?.url ?? null,
    attachment_filename: attachment?.filename ?? null,
    attachment_size: attachment?.size ? attachment.size : null,
    attachment_mime_type: attachment?.mime_type ?? null,
    attachment_nonce: attachment ? (payload.attachmentNonce ?? null) : null,
    encrypted_for: payload.entries.map(toWireRecipientEntry),
    sender_device_id: input.ownDeviceId,
    mentioned_user_ids: input.mentionedUserIds,
  };
  return withTimeout(
    (async () => {
      const response = await authFetch(apiUrl('channels', input.channelId, 'messages'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (!response.ok) {
        const answer = (await readJsonTolerant(response)) as { error?: unknown } | null;
        throw new SendChannelMessageError(
          response.status,
          typeof answer?.error === 'string' ? answer.error : null,
          parseRetryAfter(response.headers.get('Retry-After')),
        );
      }
      return (await readJsonTolerant(response)) as ChannelMessage;
    })(),
    MESSAGE_REQUEST_TIMEOUT_MS,
    'Timed out sending message.',
  );
}
