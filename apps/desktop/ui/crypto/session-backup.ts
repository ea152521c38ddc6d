// Keeps every ratchet session backed up on the server as a pickle, recovers a session from it when
// the local copy is gone, and keeps the server's ledger of skipped keys already used so a recovered
// (older) pickle can never decrypt a message twice.
import { SESSION_BACKUP_ATTEMPTS } from './constants';
import { fromBase64 } from './encoding';
import { NoRatchetSessionError, RatchetSessionConflictError } from './errors';
import { ensureDeviceIdentity } from './identity';
import { openPickle, pickleRatchetState } from './pickle';
import type { RatchetState, SkippedSlot } from './ratchet';
import { validateRatchetState } from './ratchet-format';
import {
  fetchConsumedSkippedKeys,
  fetchSessionBackup,
  reportConsumedSkippedKey,
  storeSessionBackup,
} from './session-backup-requests';
import { readStoredSession, removeStoredSession, writeStoredSession } from './session-store';

/**
 * Writes the state's pickle to the server with compare-and-set on the stamp, at most three
 * attempts. After a conflict the server's current stamp is fetched and the newest local copy of the
 * session is written (it is at least as new as `state`), so a backup that lost a race against a
 * later one can never put an older session back on the server. Answers the stamp written, if any.
 */
async function writeBackup(deviceId: string, peerDeviceId: string, state: RatchetState): Promise<string | null> {
  const identity = await ensureDeviceIdentity();
  const secretKey = fromBase64(identity.privateKey);
  let pickle = pickleRatchetState(state, secretKey);
  let expected = state.backupUpdatedAt ?? null;
  for (let attempt = 0; attempt < SESSION_BACKUP_ATTEMPTS; attempt += 1) {
    try {
      const stored = await storeSessionBackup(deviceId, peerDeviceId, pickle, expected);
      const current = readStoredSession(peerDeviceId);
      if (current) writeStoredSession(peerDeviceId, { ...current, backupUpdatedAt: stored.updatedAt });
      return stored.updatedAt;
    } catch (error) {
      if (!(error instanceof RatchetSessionConflictError)) throw error;
    }
    if (attempt === SESSION_BACKUP_ATTEMPTS - 1) break;
    try {
      expected = (await fetchSessionBackup(deviceId, peerDeviceId)).updatedAt;
    } catch {
      return null;
    }
    const newest = readStoredSession(peerDeviceId);
    if (newest && !madeUnderOtherIdentity(newest, identity.publicKey)) pickle = pickleRatchetState(newest, secretKey);
  }
  console.warn(
    'Giving up on backing up this ratchet session after repeated write conflicts (local session is still fine).',
  );
  return null;
}

/** The backup of one session: the write in flight, whether one waits behind it, the newest state. */
interface BackupSlot {
  newest: RatchetState;
  /** The stamp the write in flight left on the server, newer than any state saved meanwhile. */
  stamp: string | null;
  running: Promise<void> | null;
  queued: Promise<void> | null;
}

const backupSlots = new Map<string, BackupSlot>();

function launchBackup(deviceId: string, peerDeviceId: string, slot: BackupSlot, state: RatchetState): Promise<void> {
  const key = `${deviceId}:${peerDeviceId}`;
  const run = writeBackup(deviceId, peerDeviceId, state)
    .then((stamp) => {
      slot.stamp = stamp;
    })
    .finally(() => {
      if (slot.running === run) slot.running = null;
      if (!slot.running && !slot.queued) backupSlots.delete(key);
    });
  slot.running = run;
  return run;
}

/**
 * Backs a session up, one write in flight per session: states saved while one runs are coalesced
 * into a single later write of the newest of them, against the stamp the running write leaves,
 * which answers everyone who asked meanwhile. (Writes at once would only refuse each other.)
 */
export function backupSession(deviceId: string, peerDeviceId: string, state: RatchetState): Promise<void> {
  const key = `${deviceId}:${peerDeviceId}`;
  const slot = backupSlots.get(key);
  if (!slot) {
    const fresh: BackupSlot = { newest: state, stamp: null, running: null, queued: null };
    backupSlots.set(key, fresh);
    return launchBackup(deviceId, peerDeviceId, fresh, state);
  }
  slot.newest = state;
  if (!slot.queued) {
    const next = () => {
      slot.queued = null;
      const newest = slot.newest;
      return launchBackup(deviceId, peerDeviceId, slot, {
        ...newest,
        backupUpdatedAt: slot.stamp ?? newest.backupUpdatedAt,
      });
    };
    slot.queued = (slot.running ?? Promise.resolve()).then(next, next);
  }
  return slot.queued;
}

/** Stores the session locally and backs it up in the background. */
export function saveSession(deviceId: string, peerDeviceId: string, state: RatchetState): void {
  writeStoredSession(peerDeviceId, state);
  backupSession(deviceId, peerDeviceId, state).catch((error: unknown) => {
    console.warn('Failed to back up a ratchet session to the server (local session is still fine):', error);
  });
}

/**
 * After a decryption through a skipped key: stores locally, then backs up and reports the used
 * slot, waiting for both; failures are only logged.
 */
export async function persistAfterSkippedKey(
  deviceId: string,
  peerDeviceId: string,
  state: RatchetState,
  slot: SkippedSlot,
): Promise<void> {
  writeStoredSession(peerDeviceId, state);
  const outcomes = await Promise.allSettled([
    backupSession(deviceId, peerDeviceId, state),
    reportConsumedSkippedKey(deviceId, peerDeviceId, slot.dhPublicKey, slot.messageNumber),
  ]);
  for (const outcome of outcomes) {
    if (outcome.status === 'rejected') {
      console.warn(
        'Failed to eagerly persist a consumed skipped message key (session backup and/or consumption ledger; local session is still fine):',
        outcome.reason,
      );
    }
  }
}

/** Drops every skipped key the server's ledger names; all of them when the ledger cannot be read. */
async function filterAgainstLedger(
  deviceId: string,
  peerDeviceId: string,
  skippedKeys: Record<string, string>,
): Promise<Record<string, string>> {
  if (Object.keys(skippedKeys).length === 0) return skippedKeys;
  let consumed: Set<string>;
  try {
    const ledger = await fetchConsumedSkippedKeys(deviceId, peerDeviceId);
    consumed = new Set(ledger.map((entry) => `${entry.dhPublicKey}:${entry.messageNumber}`));
  } catch (error) {
    console.warn(
      "Could not verify a recovered session's cached skipped keys against the server-side consumption ledger; dropping all of them to be safe:",
      error,
    );
    return {};
  }
  if (consumed.size === 0) return skippedKeys;
  return Object.fromEntries(Object.entries(skippedKeys).filter(([slot]) => !consumed.has(slot)));
}

function madeUnderOtherIdentity(state: RatchetState, ownIdentityPublicKey: string): boolean {
  return !!state.myIdentityPublicKey && state.myIdentityPublicKey !== ownIdentityPublicKey;
}

/** The local session, or one recovered from the server backup, or null. */
export async function loadOrRecoverSession(
  deviceId: string,
  peerDeviceId: string,
  ownIdentityPublicKey: string,
): Promise<RatchetState | null> {
  const local = readStoredSession(peerDeviceId);
  if (local) {
    if (!madeUnderOtherIdentity(local, ownIdentityPublicKey)) return local;
    removeStoredSession(peerDeviceId);
  }
  try {
    const record = await fetchSessionBackup(deviceId, peerDeviceId);
    const identity = await ensureDeviceIdentity();
    const parsed = validateRatchetState(openPickle(record, fromBase64(identity.privateKey)));
    if (!parsed || madeUnderOtherIdentity(parsed, ownIdentityPublicKey)) return null;
    const recovered: RatchetState = {
      ...parsed,
      skippedKeys: await filterAgainstLedger(deviceId, peerDeviceId, parsed.skippedKeys),
      backupUpdatedAt: record.updatedAt,
    };
    writeStoredSession(peerDeviceId, recovered);
    return recovered;
  } catch (error) {
    if (!(error instanceof NoRatchetSessionError)) {
      console.warn('Failed to recover a ratchet session from its server-side backup:', error);
    }
    return null;
  }
}
