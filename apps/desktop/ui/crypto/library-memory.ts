// The per-message primitives, called straight on the library's WebAssembly memory. The library's
// own wrappers allocate, copy in, copy out and free every argument on every call, which for the
// ratchet's 32-byte keys costs more than the primitive itself. Here the inputs are written into one
// scratch area reserved once, the results are read back from it, and the area is zeroed before
// each function returns, so no key or text stays behind in the library's memory.
import { decodeBase64At, decodeBase64Into, toBase64 } from './encoding';
import { sodium } from './sodium';

/** The parts of the library's WebAssembly module used here (lengths are split 64-bit values). */
interface LibraryModule {
  HEAPU8: Uint8Array;
  _malloc(size: number): number;
  _free(address: number): void;
  _crypto_auth_hmacsha256_init(state: number, key: number, keyLength: number): number;
  _crypto_auth_hmacsha256_update(state: number, input: number, lengthLow: number, lengthHigh: number): number;
  _crypto_auth_hmacsha256_final(state: number, out: number): number;
  _crypto_aead_xchacha20poly1305_ietf_encrypt(
    ciphertext: number,
    ciphertextLength: number,
    message: number,
    messageLengthLow: number,
    messageLengthHigh: number,
    ad: number,
    adLengthLow: number,
    adLengthHigh: number,
    secretNonce: number,
    nonce: number,
    key: number,
  ): number;
  _crypto_aead_xchacha20poly1305_ietf_decrypt(
    message: number,
    messageLength: number,
    secretNonce: number,
    ciphertext: number,
    ciphertextLengthLow: number,
    ciphertextLengthHigh: number,
    ad: number,
    adLengthLow: number,
    adLengthHigh: number,
    nonce: number,
    key: number,
  ): number;
  _crypto_secretbox_easy(
    ciphertext: number,
    message: number,
    messageLengthLow: number,
    messageLengthHigh: number,
    nonce: number,
    key: number,
  ): number;
  _crypto_scalarmult(out: number, secretKey: number, publicKey: number): number;
  _crypto_scalarmult_base(out: number, secretKey: number): number;
}

const HASH_BYTES = 32;
const POINT_BYTES = 32;
const CIPHER_KEY_BYTES = 32;
const CIPHER_NONCE_BYTES = 24;
/** The Poly1305 tag both ciphers add. */
const TAG_BYTES = 16;
/** `crypto_auth_hmacsha256_state`, as the library's wrappers reserve it. */
const HMAC_STATE_BYTES = 208;
const SMALLEST_AREA = 2048;

let cachedLibrary: LibraryModule | null = null;
let area = 0;
let areaBytes = 0;

function library(): LibraryModule {
  cachedLibrary ??= (sodium() as unknown as { libsodium: LibraryModule }).libsodium;
  return cachedLibrary;
}

/** Offsets kept 16-byte aligned, as the library's own allocations are. */
function aligned(bytes: number): number {
  return (bytes + 15) & ~15;
}

/** The first `used` bytes of the scratch area, for one call. */
interface Scratch {
  lib: LibraryModule;
  heap: Uint8Array;
  base: number;
  used: number;
}

/**
 * Reserves the scratch area for `used` bytes; a smaller earlier one is zeroed and given back. The
 * memory view is read after reserving, since reserving may grow the memory and replace it.
 */
function openScratch(used: number): Scratch {
  const lib = library();
  if (used > areaBytes) {
    if (area !== 0) {
      lib.HEAPU8.fill(0, area, area + areaBytes);
      lib._free(area);
      area = 0;
      areaBytes = 0;
    }
    let size = SMALLEST_AREA;
    while (size < used) size *= 2;
    const address = lib._malloc(size);
    if (address === 0) throw new RangeError('The encryption library is out of memory.');
    area = address;
    areaBytes = size;
  }
  return { lib, heap: lib.HEAPU8, base: area, used };
}

/** Zeroes what the call used; every function here does this in `finally`. */
function closeScratch(scratch: Scratch): void {
  scratch.heap.fill(0, scratch.base, scratch.base + scratch.used);
}

/** HMAC-SHA256 of `message` under a key of any length. */
export function hmacSha256(key: Uint8Array, message: Uint8Array): Uint8Array {
  return hmacSha256Each(key, [message])[0];
}

/**
 * HMAC-SHA256 of each message under one key. The key's padded blocks are hashed once and the
 * state is copied for every message, which spares two of the four hash blocks per extra message.
 */
export function hmacSha256Each(key: Uint8Array, messages: readonly Uint8Array[]): Uint8Array[] {
  let longest = 0;
  for (const message of messages) longest = Math.max(longest, message.length);
  const baseStateAt = aligned(key.length);
  const stateAt = baseStateAt + HMAC_STATE_BYTES;
  const outAt = stateAt + HMAC_STATE_BYTES;
  const messageAt = outAt + HASH_BYTES;
  const scratch = openScratch(messageAt + longest);
  const { lib, heap, base } = scratch;
  try {
    heap.set(key, base);
    lib._crypto_auth_hmacsha256_init(base + baseStateAt, base, key.length);
    const macs: Uint8Array[] = [];
    for (const message of messages) {
      heap.copyWithin(base + stateAt, base + baseStateAt, base + baseStateAt + HMAC_STATE_BYTES);
      heap.set(message, base + messageAt);
      lib._crypto_auth_hmacsha256_update(base + stateAt, base + messageAt, message.length, 0);
      lib._crypto_auth_hmacsha256_final(base + stateAt, base + outAt);
      macs.push(heap.slice(base + outAt, base + outAt + HASH_BYTES));
    }
    return macs;
  } finally {
    closeScratch(scratch);
  }
}

/**
 * HKDF-Expand (RFC 5869): T(i) = HMAC(PRK, T(i−1) ‖ info ‖ i), concatenated and cut to `length`.
 * The caller checks the length (at most 255 blocks).
 */
export function hkdfExpandSha256(prk: Uint8Array, info: Uint8Array, length: number): Uint8Array {
  const blocks = Math.ceil(length / HASH_BYTES);
  const baseStateAt = aligned(prk.length);
  const stateAt = baseStateAt + HMAC_STATE_BYTES;
  const infoAt = stateAt + HMAC_STATE_BYTES;
  const counterAt = infoAt + aligned(info.length);
  const outAt = counterAt + 16;
  const scratch = openScratch(outAt + blocks * HASH_BYTES);
  const { lib, heap, base } = scratch;
  try {
    heap.set(prk, base);
    heap.set(info, base + infoAt);
    lib._crypto_auth_hmacsha256_init(base + baseStateAt, base, prk.length);
    for (let block = 1; block <= blocks; block += 1) {
      const previousAt = base + outAt + (block - 2) * HASH_BYTES;
      heap.copyWithin(base + stateAt, base + baseStateAt, base + baseStateAt + HMAC_STATE_BYTES);
      if (block > 1) lib._crypto_auth_hmacsha256_update(base + stateAt, previousAt, HASH_BYTES, 0);
      lib._crypto_auth_hmacsha256_update(base + stateAt, base + infoAt, info.length, 0);
      heap[base + counterAt] = block;
      lib._crypto_auth_hmacsha256_update(base + stateAt, base + counterAt, 1, 0);
      lib._crypto_auth_hmacsha256_final(base + stateAt, previousAt + HASH_BYTES);
    }
    return heap.slice(base + outAt, base + outAt + length);
  } finally {
    closeScratch(scratch);
  }
}

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder('utf-8');

/** A 32-byte key as bytes, or as the base64 text a session stores it in. */
export type KeyMaterial = Uint8Array | string;

/** A sealed text as it travels: the ciphertext with its tag and the nonce, both base64. */
export interface SealedText {
  ciphertext: string;
  nonce: string;
}

/** The key a text is sealed or opened with: given, or the message key of one step of a chain key. */
type CipherKey = { messageKey: KeyMaterial } | { chainKey: KeyMaterial };

/** KDF_CK's inputs: 0x01 for the message key, 0x02 for the next chain key. */
const MESSAGE_KEY_INPUT = 0x01;
const NEXT_CHAIN_KEY_INPUT = 0x02;

// Where a sealing or an opening keeps its keys, nonce and associated data in the scratch area; the
// text and the sealed bytes follow.
const CHAIN_KEY_AT = 0;
const BASE_STATE_AT = CIPHER_KEY_BYTES;
const STATE_AT = BASE_STATE_AT + HMAC_STATE_BYTES;
const INPUT_AT = STATE_AT + HMAC_STATE_BYTES;
const NEXT_CHAIN_KEY_AT = INPUT_AT + 16;
const KEY_AT = NEXT_CHAIN_KEY_AT + HASH_BYTES;
const NONCE_AT = KEY_AT + CIPHER_KEY_BYTES;
const AD_AT = NONCE_AT + aligned(CIPHER_NONCE_BYTES);

/** Writes a key into the library's memory, decoding a base64 one straight into place. */
function placeKey(heap: Uint8Array, at: number, key: KeyMaterial): void {
  if (typeof key === 'string') {
    decodeBase64Into(key, CIPHER_KEY_BYTES, heap, at);
    return;
  }
  if (key.length !== CIPHER_KEY_BYTES) throw new RangeError('These ciphers take a 32-byte key.');
  heap.set(key, at);
}

/** One KDF_CK MAC: continues a copy of the chain key's HMAC state over one input byte. */
function chainMac(scratch: Scratch, input: number, outAt: number): void {
  const { lib, heap, base } = scratch;
  heap.copyWithin(base + STATE_AT, base + BASE_STATE_AT, base + BASE_STATE_AT + HMAC_STATE_BYTES);
  heap[base + INPUT_AT] = input;
  lib._crypto_auth_hmacsha256_update(base + STATE_AT, base + INPUT_AT, 1, 0);
  lib._crypto_auth_hmacsha256_final(base + STATE_AT, base + outAt);
}

/**
 * Puts the cipher key in place: the given one, or the message key of one chain step (HMAC-SHA256
 * of the chain key over 0x01) with the next chain key (over 0x02) beside it. The chain key's padded
 * blocks are hashed once for both MACs, and a derived message key never leaves the library's memory.
 */
function placeCipherKey(scratch: Scratch, key: CipherKey): void {
  const { lib, heap, base } = scratch;
  if ('messageKey' in key) {
    placeKey(heap, base + KEY_AT, key.messageKey);
    return;
  }
  placeKey(heap, base + CHAIN_KEY_AT, key.chainKey);
  lib._crypto_auth_hmacsha256_init(base + BASE_STATE_AT, base + CHAIN_KEY_AT, CIPHER_KEY_BYTES);
  chainMac(scratch, MESSAGE_KEY_INPUT, KEY_AT);
  chainMac(scratch, NEXT_CHAIN_KEY_INPUT, NEXT_CHAIN_KEY_AT);
}

/** The next chain key a chain step left in the scratch area, as base64. */
function nextChainKeyText(scratch: Scratch): string {
  return toBase64(scratch.heap.subarray(scratch.base + NEXT_CHAIN_KEY_AT, scratch.base + KEY_AT));
}

/**
 * Seals a text's UTF-8 bytes, encoded straight into the library's memory, with XChaCha20-Poly1305
 * (IETF) over `ad`, or with XSalsa20-Poly1305 (`crypto_secretbox_easy`) when `ad` is null. `read`
 * takes the sealed bytes (and the scratch area) before they are zeroed.
 */
function sealText<T>(
  text: string,
  ad: Uint8Array | null,
  nonce: Uint8Array,
  key: CipherKey,
  read: (sealed: Uint8Array, scratch: Scratch) => T,
): T {
  if (nonce.length !== CIPHER_NONCE_BYTES) throw new RangeError('These ciphers take a 24-byte nonce.');
  const plaintextAt = AD_AT + aligned(ad?.length ?? 0);
  // A UTF-16 code unit takes at most three bytes in UTF-8.
  const ciphertextAt = plaintextAt + aligned(3 * text.length);
  const scratch = openScratch(ciphertextAt + 3 * text.length + TAG_BYTES);
  const { lib, heap, base } = scratch;
  try {
    placeCipherKey(scratch, key);
    heap.set(nonce, base + NONCE_AT);
    const length = utf8Encoder.encodeInto(text, heap.subarray(base + plaintextAt, base + ciphertextAt)).written;
    if (ad === null) {
      lib._crypto_secretbox_easy(base + ciphertextAt, base + plaintextAt, length, 0, base + NONCE_AT, base + KEY_AT);
    } else {
      heap.set(ad, base + AD_AT);
      lib._crypto_aead_xchacha20poly1305_ietf_encrypt(
        base + ciphertextAt,
        0,
        base + plaintextAt,
        length,
        0,
        base + AD_AT,
        ad.length,
        0,
        0,
        base + NONCE_AT,
        base + KEY_AT,
      );
    }
    return read(heap.subarray(base + ciphertextAt, base + ciphertextAt + length + TAG_BYTES), scratch);
  } finally {
    closeScratch(scratch);
  }
}

/** XSalsa20-Poly1305 (`crypto_secretbox_easy`) of a text: the 16-byte tag, then the ciphertext. */
export function secretboxEncryptText(text: string, nonce: Uint8Array, key: Uint8Array): Uint8Array {
  return sealText(text, null, nonce, { messageKey: key }, (sealed) => sealed.slice());
}

/**
 * Seals a text with XChaCha20-Poly1305 (IETF) over `ad` with the message key of one step of
 * `chainKey`: the ciphertext with its tag and the next chain key, both base64.
 */
export function sealOnChainStep(
  text: string,
  ad: Uint8Array,
  nonce: Uint8Array,
  chainKey: KeyMaterial,
): { ciphertext: string; nextChainKey: string } {
  return sealText(text, ad, nonce, { chainKey }, (sealed, scratch) => ({
    ciphertext: toBase64(sealed),
    nextChainKey: nextChainKeyText(scratch),
  }));
}

/**
 * Opens a sealed text with XChaCha20-Poly1305 (IETF) over `ad`; ciphertext, nonce and keys are
 * decoded straight into the library's memory. Null when the tag does not verify; throws
 * `Base64DecodeError` on a malformed value. `read` takes the text (and the scratch area).
 */
function openSealed<T>(
  sealed: SealedText,
  ad: Uint8Array,
  key: CipherKey,
  read: (plaintext: string, scratch: Scratch) => T,
): T | null {
  if (typeof sealed.ciphertext !== 'string') throw new RangeError('The ciphertext is not base64 text.');
  const longest = Math.floor((sealed.ciphertext.length * 3) / 4);
  const ciphertextAt = AD_AT + aligned(ad.length);
  const plaintextAt = ciphertextAt + aligned(longest);
  const scratch = openScratch(plaintextAt + Math.max(longest - TAG_BYTES, 0));
  const { lib, heap, base } = scratch;
  try {
    decodeBase64Into(sealed.nonce, CIPHER_NONCE_BYTES, heap, base + NONCE_AT);
    const length = decodeBase64At(sealed.ciphertext, heap, base + ciphertextAt);
    if (length < TAG_BYTES) return null;
    placeCipherKey(scratch, key);
    heap.set(ad, base + AD_AT);
    const status = lib._crypto_aead_xchacha20poly1305_ietf_decrypt(
      base + plaintextAt,
      0,
      0,
      base + ciphertextAt,
      length,
      0,
      base + AD_AT,
      ad.length,
      0,
      base + NONCE_AT,
      base + KEY_AT,
    );
    if (status !== 0) return null;
    return read(
      utf8Decoder.decode(heap.subarray(base + plaintextAt, base + plaintextAt + length - TAG_BYTES)),
      scratch,
    );
  } finally {
    closeScratch(scratch);
  }
}

/** Opens a sealed text (base64 as it travels) with a message key; null when the tag does not verify. */
export function openSealedText(sealed: SealedText, ad: Uint8Array, messageKey: KeyMaterial): string | null {
  return openSealed(sealed, ad, { messageKey }, (plaintext) => plaintext);
}

/**
 * Opens a sealed text with the message key of one step of `chainKey` and answers the text with the
 * next chain key (base64); null when the tag does not verify.
 */
export function openOnChainStep(
  sealed: SealedText,
  ad: Uint8Array,
  chainKey: KeyMaterial,
): { plaintext: string; nextChainKey: string } | null {
  return openSealed(sealed, ad, { chainKey }, (plaintext, scratch) => ({
    plaintext,
    nextChainKey: nextChainKeyText(scratch),
  }));
}

export class WeakPublicKeyError extends Error {
  constructor() {
    super('weak public key');
    this.name = 'WeakPublicKeyError';
  }
}

/**
 * X25519: with a public key, `crypto_scalarmult` (throwing `WeakPublicKeyError` for a point that
 * gives an all-zero secret); without one, `crypto_scalarmult_base`, the secret key's public key.
 */
function scalarMultiply(secretKey: Uint8Array, publicKey: Uint8Array | null): Uint8Array {
  if (secretKey.length !== POINT_BYTES || (publicKey !== null && publicKey.length !== POINT_BYTES)) {
    throw new RangeError('X25519 keys are 32 bytes.');
  }
  const scratch = openScratch(3 * POINT_BYTES);
  const { lib, heap, base } = scratch;
  const outAt = base + 2 * POINT_BYTES;
  try {
    heap.set(secretKey, base);
    if (publicKey === null) {
      lib._crypto_scalarmult_base(outAt, base);
    } else {
      heap.set(publicKey, base + POINT_BYTES);
      if (lib._crypto_scalarmult(outAt, base, base + POINT_BYTES) !== 0) throw new WeakPublicKeyError();
    }
    return heap.slice(outAt, outAt + POINT_BYTES);
  } finally {
    closeScratch(scratch);
  }
}

/** X25519 (`crypto_scalarmult`); throws `WeakPublicKeyError` for a point giving an all-zero secret. */
export function x25519(secretKey: Uint8Array, publicKey: Uint8Array): Uint8Array {
  return scalarMultiply(secretKey, publicKey);
}

/** The X25519 public key of a secret key (`crypto_scalarmult_base`). */
export function x25519Base(secretKey: Uint8Array): Uint8Array {
  return scalarMultiply(secretKey, null);
}
