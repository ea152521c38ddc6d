// Which messages of a losing racing session (mutual initiation) were already read. Such messages
// are decrypted on a throwaway responder that is never stored, so nothing in the ratchet stops the
// same message being read again; this record does, for as long as the session's one-time prekey
// is held (a replay after that cannot be decrypted anyway when a one-time prekey was used).
import {
  HELD_ONE_TIME_PREKEY_LIFETIME_MS,
  LOSING_SESSIONS_REMEMBERED,
  MAX_STORED_SKIPPED_MESSAGE_KEYS,
  STORAGE_LOSING_SESSION_READS,
} from './constants';
import { readLocalArray, writeLocal } from './local-storage';

interface LosingSessionReads {
  session: string;
  slots: string[];
  at: number;
}

function isRecord(value: unknown): value is LosingSessionReads {
  const record = value as LosingSessionReads;
  return (
    typeof record === 'object' &&
    record !== null &&
    typeof record.session === 'string' &&
    typeof record.at === 'number' &&
    Array.isArray(record.slots) &&
    record.slots.every((slot) => typeof slot === 'string')
  );
}

function readRecords(now: number): LosingSessionReads[] {
  return readLocalArray(STORAGE_LOSING_SESSION_READS)
    .filter(isRecord)
    .filter((record) => now - record.at < HELD_ONE_TIME_PREKEY_LIFETIME_MS);
}

export function wasLosingMessageRead(session: string, slot: string, now = Date.now()): boolean {
  return readRecords(now).some((record) => record.session === session && record.slots.includes(slot));
}

/** Remembers a read; a failure to store is ignored (the text itself was read all the same). */
export function recordLosingMessageRead(session: string, slot: string, now = Date.now()): void {
  const records = readRecords(now);
  const found = records.find((record) => record.session === session);
  const record = found ?? { session, slots: [], at: now };
  record.slots = [...record.slots, slot].slice(-MAX_STORED_SKIPPED_MESSAGE_KEYS);
  const kept = found ? records : [...records, record];
  try {
    writeLocal(STORAGE_LOSING_SESSION_READS, JSON.stringify(kept.slice(-LOSING_SESSIONS_REMEMBERED)));
  } catch {
    // Storage is full or disabled.
  }
}
