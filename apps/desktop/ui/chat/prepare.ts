// Turning a channel record into what the timeline shows, memoised per record so that a change to
// one message (or one decryption finishing) does not redo the work for thousands of others.
import {
  DISPLAY_ERROR_TEXT,
  resolveDisplayText,
  SENT_BEFORE_THIS_DEVICE_TEXT,
  UNDECRYPTABLE_TEXT,
  type TextState,
} from '../crypto/display';
import type { AttachmentState } from './attachments';
import type { PreparedMessage } from './types';
import type { ChannelMessage } from '../core/records';

export interface Keys {
  deviceId: string | null;
  privateKey: string | null;
}

const REVEALABLE = new Set([UNDECRYPTABLE_TEXT, SENT_BEFORE_THIS_DEVICE_TEXT]);

export function prepareChannelMessage(
  message: ChannelMessage,
  textState: TextState | undefined,
  attachmentState: AttachmentState | undefined,
  keys: Keys,
): PreparedMessage {
  try {
    const states = new Map<string, TextState>();
    if (textState) states.set(message.id, textState);
    let content = resolveDisplayText(message, states, {
      kind: 'channel',
      ownDeviceId: keys.deviceId,
      ownPrivateKey: keys.privateKey,
    });
    let revealed = false;
    if (message.is_encrypted && message.is_pinned && message.pin_plaintext_content && REVEALABLE.has(content)) {
      content = message.pin_plaintext_content;
      revealed = true;
    }
    const prepared: PreparedMessage = { ...message, content, revealed_fallback: revealed };
    if (message.is_encrypted && message.attachment_url && message.attachment_nonce) {
      const ready = attachmentState?.status === 'ready' ? attachmentState : null;
      prepared.attachment_url = ready ? ready.objectUrl : null;
      if (ready) prepared.attachment_mime_type = ready.mimeType;
    }
    return prepared;
  } catch (error) {
    console.warn('Unexpected error while preparing a channel message for display:', error);
    return { ...message, content: DISPLAY_ERROR_TEXT, revealed_fallback: false };
  }
}

interface Memo {
  textState: TextState | undefined;
  attachmentState: AttachmentState | undefined;
  deviceId: string | null;
  privateKey: string | null;
  result: PreparedMessage;
}

/**
 * A preparer that remembers its last answer per record object. Records are replaced, never
 * changed in place, so the same object with the same states and keys gives the same answer.
 */
export function createPreparer() {
  const memo = new WeakMap<ChannelMessage, Memo>();
  return {
    prepare(
      message: ChannelMessage,
      textState: TextState | undefined,
      attachmentState: AttachmentState | undefined,
      keys: Keys,
    ): PreparedMessage {
      const kept = memo.get(message);
      if (
        kept &&
        kept.textState === textState &&
        kept.attachmentState === attachmentState &&
        kept.deviceId === keys.deviceId &&
        kept.privateKey === keys.privateKey
      ) {
        return kept.result;
      }
      const result = prepareChannelMessage(message, textState, attachmentState, keys);
      memo.set(message, { textState, attachmentState, ...keys, result });
      return result;
    },
  };
}
