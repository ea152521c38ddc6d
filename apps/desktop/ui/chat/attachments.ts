// An encrypted attachment made viewable: crypto/ finds the key and opens the file; this fetches the
// encrypted file and hands the view an object URL, which the scheduler revokes when the view closes.
import { resolveServerUrl, withTimeout } from '../core/api';
import {
  AttachmentFailure,
  openAttachment,
  openAttachmentKey,
  SenderUnlisted,
  type AttachmentKeyContext,
  type EncryptedMessage,
  type MessageKind,
} from '../crypto/display';
import type { DecryptionOutcome } from '../crypto/sender-waits';
import { ATTACHMENT_DOWNLOAD_TIMEOUT_MS } from './constants';

export type AttachmentState =
  | { status: 'loading' }
  | { status: 'error'; message: string }
  | { status: 'ready'; objectUrl: string; mimeType: string };

export interface AttachmentContext extends AttachmentKeyContext {
  setAttachmentState: (messageId: string, state: AttachmentState) => void;
  /** Remembers an object URL so the view revokes it when it closes. */
  trackObjectUrl: (url: string) => void;
}

const FAILURE_LOG: Readonly<Record<MessageKind, string>> = {
  direct: 'Unexpected error decrypting a DM attachment:',
  channel: 'Unexpected error decrypting a channel attachment:',
};

/** A plain (unauthenticated) download of the encrypted file, bounded as a whole. */
function downloadAttachment(url: string): Promise<Uint8Array> {
  return withTimeout(
    (async () => {
      const response = await fetch(resolveServerUrl(url));
      if (!response.ok) throw new AttachmentFailure('Failed to download attachment');
      return new Uint8Array(await response.arrayBuffer());
    })(),
    ATTACHMENT_DOWNLOAD_TIMEOUT_MS,
    'Timed out downloading the attachment.',
  );
}

/** Fetches, decrypts and exposes an encrypted attachment as an object URL. */
export async function decryptAttachment(
  message: EncryptedMessage,
  context: AttachmentContext,
): Promise<DecryptionOutcome> {
  context.setAttachmentState(message.id, { status: 'loading' });
  try {
    const key = await openAttachmentKey(message, context);
    const plaintext = openAttachment(message, await downloadAttachment(message.attachment_url ?? ''), key);
    const mimeType = message.attachment_mime_type || 'application/octet-stream';
    const objectUrl = URL.createObjectURL(new Blob([new Uint8Array(plaintext)], { type: mimeType }));
    context.trackObjectUrl(objectUrl);
    context.setAttachmentState(message.id, { status: 'ready', objectUrl, mimeType });
  } catch (error) {
    if (error instanceof AttachmentFailure) {
      context.setAttachmentState(message.id, { status: 'error', message: error.message });
      return error instanceof SenderUnlisted ? 'sender-unlisted' : 'settled';
    }
    console.warn(FAILURE_LOG[context.kind], error);
    const shown =
      error instanceof Error && error.name === 'TimeoutError' ? error.message : 'Failed to decrypt attachment';
    context.setAttachmentState(message.id, { status: 'error', message: shown });
  }
  return 'settled';
}
