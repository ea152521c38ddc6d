// Binary encodings shared by the whole subsystem: strict standard base64 with padding and UTF-8
// text. The codec follows libsodium's original variant exactly (`sodium_bin2base64`,
// `sodium_base642bin` with nothing ignored): it rejects whitespace, other alphabets, missing or
// extra padding, trailing characters and non-zero unused bits. Written here rather than called
// through the WebAssembly library because every message handles a dozen of these values.

export class Base64DecodeError extends Error {
  constructor() {
    super('Malformed base64 value.');
    this.name = 'Base64DecodeError';
  }
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const DECODE_TABLE = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i += 1) DECODE_TABLE[ALPHABET.charCodeAt(i)] = i;

const ALPHABET_CODES = Uint8Array.from(ALPHABET, (char) => char.charCodeAt(0));
const PADDING_CODE = 0x3d;
/** Texts up to this long are written in one reused buffer. */
const REUSED_ENCODING_BYTES = 4096;
const reusedEncoding = new Uint8Array(REUSED_ENCODING_BYTES);
const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder('utf-8');
/** Reads the encoder's ASCII codes out; the web engine makes one-byte strings fastest this way. */
const asciiDecoder = new TextDecoder('latin1');

/**
 * Writes the characters as codes and reads them out as one string (building the text piece by
 * piece costs the web engine far more, in string pieces and their collection). The codes of a
 * key are zeroed again once read out.
 */
export function toBase64(bytes: Uint8Array): string {
  const length = Math.ceil(bytes.length / 3) * 4;
  const out = length <= REUSED_ENCODING_BYTES ? reusedEncoding : new Uint8Array(length);
  let at = 0;
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const triple = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[at] = ALPHABET_CODES[triple >> 18];
    out[at + 1] = ALPHABET_CODES[(triple >> 12) & 63];
    out[at + 2] = ALPHABET_CODES[(triple >> 6) & 63];
    out[at + 3] = ALPHABET_CODES[triple & 63];
    at += 4;
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    out[at] = ALPHABET_CODES[bytes[i] >> 2];
    out[at + 1] = ALPHABET_CODES[(bytes[i] & 3) << 4];
    out[at + 2] = PADDING_CODE;
    out[at + 3] = PADDING_CODE;
  } else if (rest === 2) {
    const pair = (bytes[i] << 8) | bytes[i + 1];
    out[at] = ALPHABET_CODES[pair >> 10];
    out[at + 1] = ALPHABET_CODES[(pair >> 4) & 63];
    out[at + 2] = ALPHABET_CODES[(pair & 15) << 2];
    out[at + 3] = PADDING_CODE;
  }
  const text = asciiDecoder.decode(out.subarray(0, length));
  out.fill(0, 0, length);
  return text;
}

/**
 * Decodes strictly into `out` from `offset` and answers the number of bytes written; anything but
 * well-formed padded standard base64 throws `Base64DecodeError`. Bytes past the end of `out` are
 * not written (a caller that expects a length checks the count).
 */
function decodeInto(text: unknown, out: Uint8Array, offset: number): number {
  if (typeof text !== 'string') throw new Base64DecodeError();
  let written = offset;
  let accumulator = 0;
  let bits = 0;
  let position = 0;
  for (; position < text.length; position += 1) {
    const code = text.charCodeAt(position);
    const value = code < 128 ? DECODE_TABLE[code] : -1;
    if (value < 0) break;
    accumulator = ((accumulator << 6) | value) & 0xfff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written] = (accumulator >> bits) & 0xff;
      written += 1;
    }
  }
  // At most four bits may be left over, and they must be zero.
  if (bits > 4 || (accumulator & ((1 << bits) - 1)) !== 0) throw new Base64DecodeError();
  for (let padding = bits / 2; padding > 0; padding -= 1, position += 1) {
    if (text[position] !== '=') throw new Base64DecodeError();
  }
  if (position !== text.length) throw new Base64DecodeError();
  return written - offset;
}

/**
 * Decodes strictly, a value of any length, straight into `out` at `offset` and answers its length.
 * `out` must have room for the longest value the text can hold (three bytes per four characters).
 */
export function decodeBase64At(text: unknown, out: Uint8Array, offset: number): number {
  if (typeof text !== 'string' || offset + Math.floor((text.length * 3) / 4) > out.length) {
    throw new Base64DecodeError();
  }
  return decodeInto(text, out, offset);
}

/** Decodes strictly; anything but well-formed padded standard base64 throws `Base64DecodeError`. */
export function fromBase64(text: unknown): Uint8Array {
  if (typeof text !== 'string') throw new Base64DecodeError();
  const out = new Uint8Array(Math.floor((text.length * 3) / 4));
  return out.slice(0, decodeInto(text, out, 0));
}

/** Decodes strictly and also requires an exact length. */
export function fromBase64Exact(text: unknown, length: number): Uint8Array {
  const bytes = fromBase64(text);
  if (bytes.length !== length) throw new Base64DecodeError();
  return bytes;
}

/**
 * Decodes strictly, exactly `length` bytes, straight into `out` at `offset` (no copy), so a
 * value built from several keys is filled in place.
 */
export function decodeBase64Into(text: unknown, length: number, out: Uint8Array, offset: number): void {
  if (typeof text !== 'string' || text.length !== Math.ceil(length / 3) * 4 || offset + length > out.length) {
    throw new Base64DecodeError();
  }
  if (decodeInto(text, out, offset) !== length) throw new Base64DecodeError();
}

export function utf8Encode(text: string): Uint8Array {
  // Copied into this realm's Uint8Array: libsodium type-checks its inputs against it, and a
  // TextEncoder provided by an embedding (a test DOM, for one) may belong to another realm.
  return new Uint8Array(utf8Encoder.encode(text));
}

export function utf8Decode(bytes: Uint8Array): string {
  return utf8Decoder.decode(bytes);
}

export function concatBytes(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of parts) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

/** Unsigned lexicographic byte order; a shorter prefix sorts first. */
export function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i += 1) {
    if (a[i] !== b[i]) return a[i] - b[i];
  }
  return a.length - b.length;
}
