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
import { compareBytes, decodeBase64Into, fromBase64, toBase64, utf8Encode } from './encoding';
import { RatchetSendBeforeReceiveError, RatchetTooManySkippedMessagesError } from './errors';
import { hkdf } from './hkdf';
import {
  hmacSha256Each,
  type KeyMaterial,
  openOnChainStep,
  openSealedText,
  sealOnChainStep,
  x25519,
} from './library-memory';
import { generateBoxKeyPair, randomBytes } from './random';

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
/** KDF_CK's inputs: 0x01 for the message key, 0x02 for the next chain key. */
const CHAIN_KEY_INPUTS = [Uint8Array.of(0x01), Uint8Array.of(0x02)];

const RATCHET_ROOT_LABEL = utf8Encode(LABEL_RATCHET_ROOT);

/** KDF_RK: HKDF with the root key as salt and the DH output as input, 64 bytes split in two. */
export function kdfRk(rootKey: Uint8Array, dhOutput: Uint8Array): { rootKey: Uint8Array; chainKey: Uint8Array } {
  const out = hkdf(rootKey, dhOutput, RATCHET_ROOT_LABEL, 2 * KEY_BYTES);
  return { rootKey: out.slice(0, KEY_BYTES), chainKey: out.slice(KEY_BYTES) };
}

/** KDF_CK: the message key and the next chain key of one symmetric step. */
export function kdfCk(chainKey: Uint8Array): { messageKey: Uint8Array; nextChainKey: Uint8Array } {
  const [messageKey, nextChainKey] = hmacSha256Each(chainKey, CHAIN_KEY_INPUTS);
  return { messageKey, nextChainKey };
}

function isUint32(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= UINT32_MAX;
}

function writeUint32BigEndian(out: Uint8Array, offset: number, value: number): void {
  out[offset] = value >>> 24;
  out[offset + 1] = value >>> 16;
  out[offset + 2] = value >>> 8;
  out[offset + 3] = value;
}

const AD_BYTES = 3 * KEY_BYTES + 8;
/** Where the ratchet key sits inside the associated data. */
const AD_DH_OFFSET = 2 * KEY_BYTES;

/**
 * AD = adLow ‖ adHigh ‖ dh ‖ pn ‖ n (keys 32 bytes each, counters 4-byte big-endian): 104 bytes,
 * each key decoded straight into place. Throws on a malformed key or a counter outside the
 * unsigned 32-bit range.
 */
export function associatedData(adLow: string, adHigh: string, dh: string, pn: number, n: number): Uint8Array {
  if (!isUint32(pn) || !isUint32(n)) throw new RangeError('Ratchet counter out of range.');
  const out = new Uint8Array(AD_BYTES);
  decodeBase64Into(adLow, KEY_BYTES, out, 0);
  decodeBase64Into(adHigh, KEY_BYTES, out, KEY_BYTES);
  decodeBase64Into(dh, KEY_BYTES, out, AD_DH_OFFSET);
  writeUint32BigEndian(out, 3 * KEY_BYTES, pn);
  writeUint32BigEndian(out, 3 * KEY_BYTES + 4, n);
  return out;
}

/** Orders two keys by their raw bytes; with no difference the first counts as low. */
export function sortKeys(a: string, b: string): { low: string; high: string } {
  return compareBytes(fromBase64(a), fromBase64(b)) <= 0 ? { low: a, high: b } : { low: b, high: a };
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
  const { rootKey, chainKey } = kdfRk(input.sharedSecret, x25519(pair.secretKey, fromBase64(input.peerSignedPrekey)));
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
  const n = state.sendCount;
  const pn = state.previousChainLength;
  const nonce = randomBytes(NONCE_BYTES);
  const sealed = sealOnChainStep(
    text,
    associatedData(state.adLow, state.adHigh, state.dhsPublic, pn, n),
    nonce,
    state.chainKeySend,
  );
  const message: RatchetMessage = {
    dh: state.dhsPublic,
    pn,
    n,
    ciphertext: sealed.ciphertext,
    nonce: toBase64(nonce),
  };
  if (state.pendingInitialHeader) message.initial = state.pendingInitialHeader;
  return { state: { ...state, chainKeySend: sealed.nextChainKey, sendCount: n + 1 }, message };
}

/** Keeps the newest stored skipped keys within the session's bound (the map keeps insertion order). */
function dropOldestSkippedKeys(skippedKeys: Record<string, string>): void {
  const slots = Object.keys(skippedKeys);
  for (let i = 0; i < slots.length - MAX_STORED_SKIPPED_MESSAGE_KEYS; i += 1) delete skippedKeys[slots[i]];
}

/**
 * The receiving side of a session while one decryption works on it: the chain key as stored until
 * a step needs its bytes, then bytes until it is encoded once into the state returned.
 */
interface Receiving {
  dhrPublic: string | null;
  chainKey: KeyMaterial | null;
  count: number;
  /** The state's map until the first key is stored, then a copy of it. */
  skippedKeys: Record<string, string>;
  copied: boolean;
}

/** Stores the receiving chain's keys up to (not including) message `until`. */
function skipMessageKeys(receiving: Receiving, until: number): void {
  if (receiving.chainKey === null) return;
  if (until - receiving.count > MAX_SKIPPED_MESSAGE_KEYS) throw new RatchetTooManySkippedMessagesError();
  if (receiving.count >= until) return;
  if (!receiving.copied) {
    receiving.skippedKeys = { ...receiving.skippedKeys };
    receiving.copied = true;
  }
  let chainKey = typeof receiving.chainKey === 'string' ? fromBase64(receiving.chainKey) : receiving.chainKey;
  let count = receiving.count;
  while (count < until) {
    const { messageKey, nextChainKey } = kdfCk(chainKey);
    receiving.skippedKeys[`${receiving.dhrPublic}:${count}`] = toBase64(messageKey);
    chainKey = nextChainKey;
    count += 1;
  }
  dropOldestSkippedKeys(receiving.skippedKeys);
  receiving.chainKey = chainKey;
  receiving.count = count;
}

/** The sending half of a DH ratchet step, as the state will store it. */
interface SendingAfterStep {
  dhsPublic: string;
  dhsPrivate: string;
  rootKey: string;
  chainKeySend: string;
}

/** Moves the receiving chain to the peer's new ratchet key and answers the new sending half. */
function dhRatchetStep(
  state: RatchetState,
  receiving: Receiving,
  peerPublic: string,
  peerKey: Uint8Array,
): SendingAfterStep {
  const stepped = kdfRk(fromBase64(state.rootKey), x25519(fromBase64(state.dhsPrivate), peerKey));
  const pair = generateBoxKeyPair();
  const sending = kdfRk(stepped.rootKey, x25519(pair.secretKey, peerKey));
  receiving.dhrPublic = peerPublic;
  receiving.chainKey = stepped.chainKey;
  receiving.count = 0;
  return {
    dhsPublic: toBase64(pair.publicKey),
    dhsPrivate: toBase64(pair.secretKey),
    rootKey: toBase64(sending.rootKey),
    chainKeySend: toBase64(sending.chainKey),
  };
}

/** Opens a message with a key kept for a skipped one; null on any failure. */
function openWithSkippedKey(messageKey: string, message: RatchetMessage, ad: Uint8Array): string | null {
  try {
    return openSealedText(message, ad, messageKey);
  } catch {
    return null;
  }
}

/** Opens a message with the next key of the receiving chain; null on any failure. */
function openOnReceivingChain(
  chainKey: KeyMaterial,
  message: RatchetMessage,
  ad: Uint8Array,
): { plaintext: string; nextChainKey: string } | null {
  try {
    return openOnChainStep(message, ad, chainKey);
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
    const plaintext = openWithSkippedKey(state.skippedKeys[slot], message, ad);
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

  let receiving: Receiving;
  let sending: SendingAfterStep | null = null;
  try {
    receiving = {
      dhrPublic: state.dhrPublic,
      chainKey: state.chainKeyRecv,
      count: state.recvCount,
      skippedKeys: state.skippedKeys,
      copied: false,
    };
    if (message.dh !== state.dhrPublic) {
      skipMessageKeys(receiving, message.pn);
      sending = dhRatchetStep(state, receiving, message.dh, ad.subarray(AD_DH_OFFSET, AD_DH_OFFSET + KEY_BYTES));
    }
    skipMessageKeys(receiving, message.n);
  } catch (error) {
    if (error instanceof RatchetTooManySkippedMessagesError) throw error;
    return null;
  }
  if (receiving.chainKey === null) return null;
  const opened = openOnReceivingChain(receiving.chainKey, message, ad);
  if (opened === null) return null;
  const next: RatchetState = {
    ...state,
    dhrPublic: receiving.dhrPublic,
    chainKeyRecv: opened.nextChainKey,
    recvCount: receiving.count + 1,
    skippedKeys: receiving.skippedKeys,
    pendingInitialHeader: null,
  };
  if (sending) Object.assign(next, sending, { previousChainLength: state.sendCount, sendCount: 0 });
  return {
    state: next,
    plaintext: opened.plaintext,
    viaSkippedKey: false,
    consumedSlot: null,
    dhRatchetStep: sending !== null,
  };
}
