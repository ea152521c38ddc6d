// Records of the local decrypted-message store: a text sealed under the history key derived from
// the identity secret, so records written under another identity read as absent.
import { openSealedText, sealText } from './boxes';

export interface HistoryRecord {
  id: string;
  ciphertext: string;
  nonce: string;
}

export function sealHistoryRecord(id: string, text: string, historyKey: Uint8Array): HistoryRecord {
  const sealed = sealText(historyKey, text);
  return { id, ciphertext: sealed.ciphertext, nonce: sealed.nonce };
}

/** The record's text, or null when it is malformed or was sealed under another key. */
export function openHistoryRecord(record: unknown, historyKey: Uint8Array): string | null {
  if (typeof record !== 'object' || record === null) return null;
  const { ciphertext, nonce } = record as Partial<HistoryRecord>;
  return openSealedText(historyKey, ciphertext, nonce);
}
