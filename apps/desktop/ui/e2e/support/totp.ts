// Time-based one-time codes (RFC 6238: HMAC-SHA-1, 30-second steps, 6 digits) for tests that
// pass the two-factor check with the secret the server handed out at setup.
import { createHmac } from 'node:crypto';

const BASE32_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

export function base32Decode(text: string): Buffer {
  const clean = text.replace(/[\s=-]/g, '').toUpperCase();
  const bytes: number[] = [];
  let bits = 0;
  let value = 0;
  for (const char of clean) {
    const index = BASE32_ALPHABET.indexOf(char);
    if (index < 0) throw new Error(`not base32: ${char}`);
    value = (value << 5) | index;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push((value >>> bits) & 0xff);
    }
  }
  return Buffer.from(bytes);
}

/** The code of the given 30-second step (default: the current one). */
export function totp(secretBase32: string, step: number = Math.floor(Date.now() / 30_000)): string {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const digest = createHmac('sha1', base32Decode(secretBase32)).update(counter).digest();
  const offset = digest[digest.length - 1] & 0x0f;
  const binary = digest.readUInt32BE(offset) & 0x7fffffff;
  return String(binary % 1_000_000).padStart(6, '0');
}

/**
 * A code whose step comes after `usedStep`: servers refuse a step that was already spent but
 * accept the neighbouring steps around now, so the next step serves at once.
 */
export function nextUnusedCode(secretBase32: string, usedStep: number): string {
  return totp(secretBase32, Math.max(Math.floor(Date.now() / 30_000), usedStep + 1));
}
