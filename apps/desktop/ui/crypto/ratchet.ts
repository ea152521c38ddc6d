// The Double Ratchet as pure functions over session values: key derivations, associated data, the
// initiator and responder states, encryption and decryption. Nothing here touches storage or the
// network; the only side effect is drawing key pairs and nonces from the random source.
import {
  KEY_BYTES,
  LABEL_RATCHET_ROOT,
  MAX_SKIPPED_MESSAGE_KEYS,
  MAX_STORED_SKIPPED_MESSAGE_KEYS,
  NONCE_BYTES,
} from './constants';
import { compareBytes, concatBytes, fromBase64, fromBase64Exact, toBase64, utf8Decode, utf8Encode } from './encoding';
import { RatchetSendBeforeReceiveError, RatchetTooManySkippedMessagesError } from './errors';
import { hkdf, hmacSha256 } from './hkdf';
import { generateBoxKeyPair, randomBytes } from './random';
import { sodium } from './sodium';

/** The X3DH fields an initiator attaches to its messages until the peer answers. */
export interface InitialHeader {
  identityPublicKey: string;
  ephemeralPublicKey: string;
  /** null, or left out, when the peer's bundle had no one-time prekey. */
  usedOneTimePrekeyPublicKey?: string | null;
  usedSignedPrekeyPublicKey: string;
}

export interface RatchetState {
  dhsPublic: string;
  dhsPrivate: string;
  dhrPublic: string | null;
  rootKey: string;
  chainKeySend: string | null;
  chainKeyRecv: string | null;
  sendCount: number;
  recvCount: number;
  previousChainLength: number;
  /** Message keys of skipped messages, keyed by "<ratchet public key>:<message number>". */
  skippedKeys: Record<string, string>;
  pendingInitialHeader: InitialHeader | null;
  adLow: string;
  adHigh: string;
  backupUpdatedAt: string | null;
  myIdentityPublicKey: string;
}

export interface RatchetMessage {
  dh: string;
  pn: number;
  n: number;
  ciphertext: string;
  nonce: string;
  initial?: InitialHeader;
}

export interface SkippedSlot {
  dhPublicKey: string;
  messageNumber: number;
}

export interface DecryptResult {
  state: RatchetState;
  plaintext: string;
  viaSkippedKey: boolean;
  consumedSlot: SkippedSlot | null;
  dhRatchetStep: boolean;
}

const UINT32_MAX = 0xffffffff;
const CHAIN_MESSAGE_KEY_INPUT = Uint8Array.of(0x01);
const CHAIN_NEXT_KEY_INPUT = Uint8Array.of(0x02);

/** KDF_RK: HKDF with the root key as salt and the DH output as input, 64 bytes split in two. */
export function kdfRk(rootKey: Uint8Array, dhOutput: Uint8Array): { rootKey: Uint8Array; chainKey: Uint8Array } {
  const out = hkdf(rootKey, dhOutput, utf8Encode(LABEL_RATCHET_ROOT), 2 * KEY_BYTES);
  return { rootKey: out.slice(0, KEY_BYTES), chainKey: out.slice(KEY_BYTES) };
}

/** KDF_CK: the message key and the next chain key of one symmetric step. */
export function kdfCk(chainKey: Uint8Array): { messageKey: Uint8Array; nextChainKey: Uint8Array } {
  return {
    messageKey: hmacSha256(chainKey, CHAIN_MESSAGE_KEY_INPUT),
    nextChainKey: hmacSha256(chainKey, CHAIN_NEXT_KEY_INPUT),
  };
}

function isUint32(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= UINT32_MAX;
}

function uint32BigEndian(value: number): Uint8Array {
  const out = new Uint8Array(4);
  new DataView(out.buffer).setUint32(0, value, false);
  return out;
}

/**
 * AD = adLow ‖ adHigh ‖ dh ‖ pn ‖ n (keys 32 bytes each, counters 4-byte big-endian): 104 bytes.
 * Throws on a malformed key or a counter outside the unsigned 32-bit range.
 */
export function associatedData(adLow: string, adHigh: string, dh: string, pn: number, n: number): Uint8Array {
  if (!isUint32(pn) || !isUint32(n)) throw new RangeError('Ratchet counter out of range.');
  return concatBytes(
    fromBase64Exact(adLow, KEY_BYTES),
    fromBase64Exact(adHigh, KEY_BYTES),
    fromBase64Exact(dh, KEY_BYTES),
    uint32BigEndian(pn),
    uint32BigEndian(n),
  );
}

/** Orders two keys by their raw bytes; with no difference the first counts as low. */
export function sortKeys(a: string, b: string): { low: string; high: string } {
  return compareBytes(fromBase64(a), fromBase64(b)) <= 0 ? { low: a, high: b } : { low: b, high: a };
}

function dh(secretKey: Uint8Array, publicKey: Uint8Array): Uint8Array {
  return sodium().crypto_scalarmult(secretKey, publicKey);
}

export interface InitiatorStateInput {
  sharedSecret: Uint8Array;
  peerSignedPrekey: string;
  ownIdentityPublicKey: string;
  peerIdentityPublicKey: string;
  initialHeader: InitialHeader;
}

export function createInitiatorState(input: InitiatorStateInput): RatchetState {
  const pair = generateBoxKeyPair();
  const { rootKey, chainKey } = kdfRk(input.sharedSecret, dh(pair.secretKey, fromBase64(input.peerSignedPrekey)));
  const { low, high } = sortKeys(input.ownIdentityPublicKey, input.peerIdentityPublicKey);
  return {
    dhsPublic: toBase64(pair.publicKey),
    dhsPrivate: toBase64(pair.secretKey),
    dhrPublic: input.peerSignedPrekey,
    rootKey: toBase64(rootKey),
    chainKeySend: toBase64(chainKey),
    chainKeyRecv: null,
    sendCount: 0,
    recvCount: 0,
    previousChainLength: 0,
    skippedKeys: {},
    pendingInitialHeader: input.initialHeader,
    adLow: low,
    adHigh: high,
    backupUpdatedAt: null,
    myIdentityPublicKey: input.ownIdentityPublicKey,
  };
}

export interface ResponderStateInput {
  sharedSecret: Uint8Array;
  signedPrekey: { publicKey: string; privateKey: string };
  ownIdentityPublicKey: string;
  peerIdentityPublicKey: string;
}

export function createResponderState(input: ResponderStateInput): RatchetState {
  const { low, high } = sortKeys(input.ownIdentityPublicKey, input.peerIdentityPublicKey);
  return {
    dhsPublic: input.signedPrekey.publicKey,
    dhsPrivate: input.signedPrekey.privateKey,
    dhrPublic: null,
    rootKey: toBase64(input.sharedSecret),
    chainKeySend: null,
    chainKeyRecv: null,
    sendCount: 0,
    recvCount: 0,
    previousChainLength: 0,
    skippedKeys: {},
    pendingInitialHeader: null,
    adLow: low,
    adHigh: high,
    backupUpdatedAt: null,
    myIdentityPublicKey: input.ownIdentityPublicKey,
  };
}

/** Encrypts one text on the sending chain; the message carries the pending initial header if any. */
export function ratchetEncrypt(state: RatchetState, text: string): { state: RatchetState; message: RatchetMessage } {
  if (state.chainKeySend === null) throw new RatchetSendBeforeReceiveError();
  const { messageKey, nextChainKey } = kdfCk(fromBase64(state.chainKeySend));
  const n = state.sendCount;
  const pn = state.previousChainLength;
  const nonce = randomBytes(NONCE_BYTES);
  const ciphertext = sodium().crypto_aead_xchacha20poly1305_ietf_encrypt(
    utf8Encode(text),
    associatedData(state.adLow, state.adHigh, state.dhsPublic, pn, n),
    null,
    nonce,
    messageKey,
  );
  const message: RatchetMessage = {
    dh: state.dhsPublic,
    pn,
    n,
    ciphertext: toBase64(ciphertext),
    nonce: toBase64(nonce),
  };
  if (state.pendingInitialHeader) message.initial = state.pendingInitialHeader;
  return { state: { ...state, chainKeySend: toBase64(nextChainKey), sendCount: n + 1 }, message };
}

/** Keeps the newest stored skipped keys within the session's bound (the map keeps insertion order). */
function dropOldestSkippedKeys(skippedKeys: Record<string, string>): void {
  const slots = Object.keys(skippedKeys);
  for (let i = 0; i < slots.length - MAX_STORED_SKIPPED_MESSAGE_KEYS; i += 1) delete skippedKeys[slots[i]];
}

/** Stores the receiving chain's keys up to (not including) message `until`. */
function skipMessageKeys(state: RatchetState, until: number): RatchetState {
  if (state.chainKeyRecv === null) return state;
  if (until - state.recvCount > MAX_SKIPPED_MESSAGE_KEYS) throw new RatchetTooManySkippedMessagesError();
  if (state.recvCount >= until) return state;
  const skippedKeys = { ...state.skippedKeys };
  let chainKey = fromBase64(state.chainKeyRecv);
  let count = state.recvCount;
  while (count < until) {
    const { messageKey, nextChainKey } = kdfCk(chainKey);
    skippedKeys[`${state.dhrPublic}:${count}`] = toBase64(messageKey);
    chainKey = nextChainKey;
    count += 1;
  }
  dropOldestSkippedKeys(skippedKeys);
  return { ...state, chainKeyRecv: toBase64(chainKey), recvCount: count, skippedKeys };
}

function dhRatchetStep(state: RatchetState, peerPublicKey: string): RatchetState {
  const peerKey = fromBase64Exact(peerPublicKey, KEY_BYTES);
  const receiving = kdfRk(fromBase64(state.rootKey), dh(fromBase64(state.dhsPrivate), peerKey));
  const pair = generateBoxKeyPair();
  const sending = kdfRk(receiving.rootKey, dh(pair.secretKey, peerKey));
  return {
    ...state,
    dhsPublic: toBase64(pair.publicKey),
    dhsPrivate: toBase64(pair.secretKey),
    dhrPublic: peerPublicKey,
    rootKey: toBase64(sending.rootKey),
    chainKeyRecv: toBase64(receiving.chainKey),
    chainKeySend: toBase64(sending.chainKey),
    previousChainLength: state.sendCount,
    sendCount: 0,
    recvCount: 0,
  };
}

/** AEAD-opens a message with a key (bytes, or base64 as stored); null on any failure. */
function openMessage(messageKey: Uint8Array | string, message: RatchetMessage, ad: Uint8Array): string | null {
  try {
    const plaintext = sodium().crypto_aead_xchacha20poly1305_ietf_decrypt(
      null,
      fromBase64(message.ciphertext),
      ad,
      fromBase64Exact(message.nonce, NONCE_BYTES),
      typeof messageKey === 'string' ? fromBase64(messageKey) : messageKey,
    );
    return utf8Decode(plaintext);
  } catch {
    return null;
  }
}

/**
 * Decrypts one message. Returns null when nothing could be decrypted; the input state is never
 * changed. Only a refused skip (`RatchetTooManySkippedMessagesError`) is thrown.
 */
export function ratchetDecrypt(state: RatchetState, message: RatchetMessage): DecryptResult | null {
  let ad: Uint8Array;
  try {
    ad = associatedData(state.adLow, state.adHigh, message.dh, message.pn, message.n);
  } catch {
    return null;
  }

  const slot = `${message.dh}:${message.n}`;
  if (Object.hasOwn(state.skippedKeys, slot)) {
    const plaintext = openMessage(state.skippedKeys[slot], message, ad);
    if (plaintext !== null) {
      const skippedKeys = { ...state.skippedKeys };
      delete skippedKeys[slot];
      return {
        state: { ...state, skippedKeys },
        plaintext,
        viaSkippedKey: true,
        consumedSlot: { dhPublicKey: message.dh, messageNumber: message.n },
        dhRatchetStep: false,
      };
    }
  }

  let working = state;
  let stepped = false;
  try {
    if (message.dh !== state.dhrPublic) {
      working = skipMessageKeys(working, message.pn);
      working = dhRatchetStep(working, message.dh);
      stepped = true;
    }
    working = skipMessageKeys(working, message.n);
  } catch (error) {
    if (error instanceof RatchetTooManySkippedMessagesError) throw error;
    return null;
  }
  if (working.chainKeyRecv === null) return null;

  let messageKey: Uint8Array;
  let nextChainKey: Uint8Array;
  try {
    ({ messageKey, nextChainKey } = kdfCk(fromBase64(working.chainKeyRecv)));
  } catch {
    return null;
  }
  const plaintext = openMessage(messageKey, message, ad);
  if (plaintext === null) return null;
  return {
    state: {
      ...working,
      chainKeyRecv: toBase64(nextChainKey),
      recvCount: working.recvCount + 1,
      pendingInitialHeader: null,
    },
    plaintext,
    viaSkippedKey: false,
    consumedSlot: null,
    dhRatchetStep: stepped,
  };
}
