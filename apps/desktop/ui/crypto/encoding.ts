// Binary encodings shared by the whole subsystem: strict standard base64 with padding (libsodium's
// original variant, which rejects whitespace, other alphabets, missing padding and non-zero
// trailing bits) and UTF-8 text.
import { sodium } from './sodium';

export class Base64DecodeError extends Error {
  constructor() {
    super('Malformed base64 value.');
    this.name = 'Base64DecodeError';
  }
}

export function toBase64(bytes: Uint8Array): string {
  return sodium().to_base64(bytes, sodium().base64_variants.ORIGINAL);
}

/** Decodes strictly; anything but well-formed padded standard base64 throws `Base64DecodeError`. */
export function fromBase64(text: unknown): Uint8Array {
  if (typeof text !== 'string') throw new Base64DecodeError();
  try {
    return sodium().from_base64(text, sodium().base64_variants.ORIGINAL);
  } catch {
    throw new Base64DecodeError();
  }
}

/** Decodes strictly and also requires an exact length. */
export function fromBase64Exact(text: unknown, length: number): Uint8Array {
  const bytes = fromBase64(text);
  if (bytes.length !== length) throw new Base64DecodeError();
  return bytes;
}

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder('utf-8');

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
