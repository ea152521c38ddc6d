// Text forms of ratchet values: the stored session JSON (fixed member order) with its acceptance
// rules, and the header JSON that travels beside the ciphertext in a recipient entry.
import type { InitialHeader, RatchetMessage, RatchetState } from './ratchet';

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isNullableString(value: unknown): boolean {
  return value === null || typeof value === 'string';
}

/** The initial header with its members in their fixed order (an absent one-time key is dropped by JSON). */
function orderedInitialHeader(header: InitialHeader): InitialHeader {
  return {
    identityPublicKey: header.identityPublicKey,
    ephemeralPublicKey: header.ephemeralPublicKey,
    usedOneTimePrekeyPublicKey: header.usedOneTimePrekeyPublicKey,
    usedSignedPrekeyPublicKey: header.usedSignedPrekeyPublicKey,
  };
}

export function serializeInitialHeader(header: InitialHeader): string {
  return JSON.stringify(orderedInitialHeader(header));
}

export function serializeRatchetState(state: RatchetState): string {
  return JSON.stringify({
    dhsPublic: state.dhsPublic,
    dhsPrivate: state.dhsPrivate,
    dhrPublic: state.dhrPublic,
    rootKey: state.rootKey,
    chainKeySend: state.chainKeySend,
    chainKeyRecv: state.chainKeyRecv,
    sendCount: state.sendCount,
    recvCount: state.recvCount,
    previousChainLength: state.previousChainLength,
    skippedKeys: state.skippedKeys,
    pendingInitialHeader: isPlainObject(state.pendingInitialHeader)
      ? orderedInitialHeader(state.pendingInitialHeader)
      : state.pendingInitialHeader,
    adLow: state.adLow,
    adHigh: state.adHigh,
    backupUpdatedAt: state.backupUpdatedAt,
    myIdentityPublicKey: state.myIdentityPublicKey,
  });
}

/** Accepts a parsed value as a session only when its essential members have the right types. */
export function validateRatchetState(value: unknown): RatchetState | null {
  if (!isPlainObject(value)) return null;
  const stringsOk = ['dhsPublic', 'dhsPrivate', 'rootKey', 'adLow', 'adHigh'].every(
    (field) => typeof value[field] === 'string',
  );
  const nullableOk = ['dhrPublic', 'chainKeySend', 'chainKeyRecv'].every((field) => isNullableString(value[field]));
  const numbersOk = ['sendCount', 'recvCount', 'previousChainLength'].every(
    (field) => typeof value[field] === 'number',
  );
  if (!stringsOk || !nullableOk || !numbersOk || !isPlainObject(value.skippedKeys)) return null;
  return value as unknown as RatchetState;
}

/** A stored session text, or null when it is absent, unparsable or not acceptable. */
export function parseStoredRatchetState(text: string | null): RatchetState | null {
  if (text === null) return null;
  try {
    return validateRatchetState(JSON.parse(text));
  } catch {
    return null;
  }
}

/** The header text of a message: "dh", "pn", "n", and "initial" only when present. */
export function serializeRatchetHeader(message: Pick<RatchetMessage, 'dh' | 'pn' | 'n' | 'initial'>): string {
  const header: Record<string, unknown> = { dh: message.dh, pn: message.pn, n: message.n };
  if (message.initial) header.initial = orderedInitialHeader(message.initial);
  return JSON.stringify(header);
}

export class RatchetHeaderFormatError extends Error {
  constructor() {
    super('Malformed ratchet header.');
    this.name = 'RatchetHeaderFormatError';
  }
}

function parseInitialHeader(value: unknown): InitialHeader {
  if (
    !isPlainObject(value) ||
    typeof value.identityPublicKey !== 'string' ||
    typeof value.ephemeralPublicKey !== 'string' ||
    typeof value.usedSignedPrekeyPublicKey !== 'string' ||
    !(value.usedOneTimePrekeyPublicKey === undefined || isNullableString(value.usedOneTimePrekeyPublicKey))
  ) {
    throw new RatchetHeaderFormatError();
  }
  return value as unknown as InitialHeader;
}

/**
 * Rebuilds a message from its header text and the entry's ciphertext and nonce. Throws
 * `RatchetHeaderFormatError` when the header is not an object with the expected member types.
 */
export function parseRatchetMessage(headerJson: string, ciphertext: string, nonce: string): RatchetMessage {
  let header: unknown;
  try {
    header = JSON.parse(headerJson);
  } catch {
    throw new RatchetHeaderFormatError();
  }
  if (
    !isPlainObject(header) ||
    typeof header.dh !== 'string' ||
    typeof header.pn !== 'number' ||
    typeof header.n !== 'number'
  ) {
    throw new RatchetHeaderFormatError();
  }
  const message: RatchetMessage = { dh: header.dh, pn: header.pn, n: header.n, ciphertext, nonce };
  if (header.initial !== undefined && header.initial !== null) message.initial = parseInitialHeader(header.initial);
  return message;
}
