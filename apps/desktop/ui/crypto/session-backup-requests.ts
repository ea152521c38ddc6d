// Server calls for ratchet-session backups and the ledger of consumed skipped message keys.
import { NoRatchetSessionError, RatchetSessionConflictError } from './errors';
import { apiPath, readJson, refusal, send } from './http';
import { type Pickle, sessionBackupPutBody } from './pickle';

export interface SessionBackupRecord extends Pickle {
  updatedAt: string;
}

export interface LedgerEntry {
  dhPublicKey: string;
  messageNumber: number;
}

function recordFrom(body: unknown): SessionBackupRecord {
  const record = (body ?? {}) as { pickle_ciphertext?: unknown; pickle_nonce?: unknown; updated_at?: unknown };
  return {
    pickleCiphertext: record.pickle_ciphertext as string,
    pickleNonce: record.pickle_nonce as string,
    updatedAt: record.updated_at as string,
  };
}

export async function fetchSessionBackup(deviceId: string, peerDeviceId: string): Promise<SessionBackupRecord> {
  const response = await send(apiPath('ratchet-sessions', deviceId, peerDeviceId));
  if (response.status === 404) throw new NoRatchetSessionError();
  if (!response.ok) throw await refusal(response, 'Failed to fetch ratchet session');
  return recordFrom(await readJson(response));
}

export async function storeSessionBackup(
  deviceId: string,
  peerDeviceId: string,
  pickle: Pickle,
  expectedUpdatedAt: string | null,
): Promise<SessionBackupRecord> {
  const response = await send(apiPath('ratchet-sessions', deviceId, peerDeviceId), {
    method: 'PUT',
    body: sessionBackupPutBody(pickle, expectedUpdatedAt),
  });
  if (response.status === 403) throw new RatchetSessionConflictError();
  if (!response.ok) throw await refusal(response, 'Failed to save ratchet session');
  return recordFrom(await readJson(response));
}

export async function reportConsumedSkippedKey(
  deviceId: string,
  peerDeviceId: string,
  dhPublicKey: string,
  messageNumber: number,
): Promise<void> {
  const response = await send(apiPath('ratchet-sessions', deviceId, peerDeviceId, 'consumed-skipped-keys'), {
    method: 'POST',
    body: { dh_public_key: dhPublicKey, message_number: messageNumber },
  });
  if (!response.ok) throw await refusal(response, 'Failed to report a consumed skipped message key');
}

export async function fetchConsumedSkippedKeys(deviceId: string, peerDeviceId: string): Promise<LedgerEntry[]> {
  const response = await send(apiPath('ratchet-sessions', deviceId, peerDeviceId, 'consumed-skipped-keys'));
  if (!response.ok) throw await refusal(response, 'Failed to fetch the consumed-skipped-key ledger');
  const body = await readJson(response);
  // A ledger we cannot read must not be mistaken for an empty one.
  if (!Array.isArray(body)) throw new Error('Failed to fetch the consumed-skipped-key ledger');
  return body.map((entry: { dh_public_key?: unknown; message_number?: unknown }) => ({
    dhPublicKey: String(entry?.dh_public_key),
    messageNumber: Number(entry?.message_number),
  }));
}
