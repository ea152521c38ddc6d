// Ratchet sessions kept in local storage, one key per peer device. Write failures are ignored:
// the session then lives on only in its server backup.
import { STORAGE_SESSION_PREFIX } from './constants';
import { readLocal, removeLocal, writeLocal } from './local-storage';
import type { RatchetState } from './ratchet';
import { parseStoredRatchetState, serializeRatchetState } from './ratchet-format';

const sessionKey = (peerDeviceId: string) => STORAGE_SESSION_PREFIX + peerDeviceId;

export function readStoredSession(peerDeviceId: string): RatchetState | null {
  return parseStoredRatchetState(readLocal(sessionKey(peerDeviceId)));
}

export function writeStoredSession(peerDeviceId: string, state: RatchetState): void {
  try {
    writeLocal(sessionKey(peerDeviceId), serializeRatchetState(state));
  } catch {
    // Storage is full or disabled; the server backup still holds the session.
  }
}

export function removeStoredSession(peerDeviceId: string): void {
  removeLocal(sessionKey(peerDeviceId));
}
