// @vitest-environment node
// The primitives called straight on the library's memory give exactly what the library's own
// wrappers give, at every size (including ones that make the scratch area grow), and leave no key
// or text behind in the library's memory.
import { beforeAll, describe, expect, it } from 'vitest';
import {
  hkdfExpandSha256,
  hmacSha256,
  hmacSha256Each,
  openOnChainStep,
  openSealedText,
  sealOnChainStep,
  secretboxEncryptText,
  WeakPublicKeyError,
  x25519,
  x25519Base,
} from './library-memory';
import { Base64DecodeError, fromBase64, toBase64 } from './encoding';
import { ensureCryptoLibrary, sodium } from './sodium';

beforeAll(async () => {
  await ensureCryptoLibrary();
});

const bytes = (length: number) => sodium().randombytes_buf(length);
const SIZES = [0, 1, 31, 32, 64, 65, 1000, 5000];
const TEXTS = ['', 'plain', 'grüße, 漢字 and 🙂', 'lone \ud800 surrogate', 'x'.repeat(40_000) + '🙂'];

/** Whether the library's whole memory holds these bytes anywhere. */
function inLibraryMemory(secret: Uint8Array): boolean {
  const heap = (sodium() as unknown as { libsodium: { HEAPU8: Uint8Array } }).libsodium.HEAPU8;
  return Buffer.from(heap.buffer, heap.byteOffset, heap.byteLength).indexOf(Buffer.from(secret)) !== -1;
}

describe('HMAC and HKDF', () => {
  it.each(SIZES)('match the library for keys and messages of %i bytes', (size) => {
    const lib = sodium();
    const key = bytes(Math.max(size, 1));
    const messages = [bytes(size), bytes(3), new Uint8Array(0)];
    const expected = messages.map((message) => {
      const state = lib.crypto_auth_hmacsha256_init(key);
      lib.crypto_auth_hmacsha256_update(state, message);
      return lib.crypto_auth_hmacsha256_final(state);
    });
    expect(hmacSha256Each(key, messages)).toEqual(expected);
    expect(hmacSha256(key, messages[0])).toEqual(expected[0]);
  });

  it('expands like RFC 5869 (test case 1) for every length up to several blocks', () => {
    const prk = Buffer.from('077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5', 'hex');
    const info = Buffer.from('f0f1f2f3f4f5f6f7f8f9', 'hex');
    const okm = Buffer.from(
      '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865',
      'hex',
    );
    for (let length = 0; length <= okm.length; length += 1) {
      expect(Buffer.from(hkdfExpandSha256(prk, info, length))).toEqual(okm.subarray(0, length));
    }
  });
});

describe('texts sealed in the library memory', () => {
  it.each(TEXTS.map((text) => [text.length, text]))('match the library for a text of %i code units', (_, text) => {
    const lib = sodium();
    const key = bytes(32);
    const nonce = bytes(24);
    const plaintext = new Uint8Array(new TextEncoder().encode(text));
    expect(secretboxEncryptText(text, nonce, key)).toEqual(lib.crypto_secretbox_easy(plaintext, nonce, key));
    expect(() => secretboxEncryptText(text, bytes(12), key)).toThrow(RangeError);
  });
});

describe('texts sealed and opened as they travel (base64), on a chain step or with a kept key', () => {
  /** A text sealed with the message key of one chain step, as the library's own functions make it. */
  function sealOnStep(text: string) {
    const lib = sodium();
    const chainKey = bytes(32);
    const messageKey = lib.crypto_auth_hmacsha256(Uint8Array.of(1), chainKey);
    const nextChainKey = lib.crypto_auth_hmacsha256(Uint8Array.of(2), chainKey);
    const ad = bytes(104);
    const nonce = bytes(24);
    const ciphertext = lib.crypto_aead_xchacha20poly1305_ietf_encrypt(
      new TextEncoder().encode(text),
      ad,
      null,
      nonce,
      messageKey,
    );
    const sealed = { ciphertext: toBase64(ciphertext), nonce: toBase64(nonce) };
    return { chainKey, messageKey, nextChainKey, ad, sealed };
  }

  it.each(TEXTS.map((text) => [text.length, text]))('match the library for a text of %i code units', (_, text) => {
    const { chainKey, messageKey, nextChainKey, ad, sealed } = sealOnStep(text);
    const expected = new TextDecoder().decode(new TextEncoder().encode(text));
    for (const key of [chainKey, toBase64(chainKey)]) {
      expect(sealOnChainStep(text, ad, fromBase64(sealed.nonce), key)).toEqual({
        ciphertext: sealed.ciphertext,
        nextChainKey: toBase64(nextChainKey),
      });
      expect(openOnChainStep(sealed, ad, key)).toEqual({ plaintext: expected, nextChainKey: toBase64(nextChainKey) });
    }
    expect(openSealedText(sealed, ad, messageKey)).toBe(expected);
    expect(openSealedText(sealed, ad, toBase64(messageKey))).toBe(expected);
  });

  it('refuses a changed ciphertext, associated data or key, and throws on malformed values', () => {
    const { chainKey, messageKey, ad, sealed } = sealOnStep('hello');
    const raw = Buffer.from(sealed.ciphertext, 'base64');
    raw[3] ^= 1;
    expect(openOnChainStep({ ...sealed, ciphertext: raw.toString('base64') }, ad, chainKey)).toBeNull();
    expect(openOnChainStep(sealed, bytes(104), chainKey)).toBeNull();
    expect(openOnChainStep(sealed, ad, bytes(32))).toBeNull();
    expect(openSealedText(sealed, ad, chainKey)).toBeNull();
    expect(openSealedText({ ...sealed, ciphertext: toBase64(bytes(15)) }, ad, messageKey)).toBeNull();
    expect(openSealedText({ ...sealed, ciphertext: '' }, ad, messageKey)).toBeNull();
    for (const broken of [
      { ...sealed, nonce: toBase64(bytes(12)) },
      { ...sealed, ciphertext: `${sealed.ciphertext} ` },
      { ...sealed, ciphertext: 7 as unknown as string },
    ]) {
      expect(() => openSealedText(broken, ad, messageKey)).toThrow();
    }
    expect(() => openSealedText({ ...sealed, nonce: '!' }, ad, messageKey)).toThrow(Base64DecodeError);
    expect(() => openOnChainStep(sealed, ad, toBase64(bytes(31)))).toThrow(Base64DecodeError);
    expect(() => openOnChainStep(sealed, ad, bytes(33))).toThrow(RangeError);
    expect(() => sealOnChainStep('hello', ad, bytes(12), chainKey)).toThrow(RangeError);
  });
});

describe('X25519', () => {
  it('matches the library and refuses a point that gives an all-zero secret', () => {
    const lib = sodium();
    const secret = bytes(32);
    const peer = lib.crypto_scalarmult_base(bytes(32));
    expect(x25519Base(secret)).toEqual(lib.crypto_scalarmult_base(secret));
    expect(x25519(secret, peer)).toEqual(lib.crypto_scalarmult(secret, peer));
    expect(() => x25519(secret, new Uint8Array(32))).toThrow(WeakPublicKeyError);
    expect(() => x25519(secret, bytes(31))).toThrow(RangeError);
  });
});

describe('the scratch area', () => {
  it('keeps no key, text or result behind once a call returns or throws', () => {
    const key = bytes(32);
    const nonce = bytes(24);
    const text = `secret text ${Buffer.from(bytes(16)).toString('hex')}`;
    const traces: Uint8Array[] = [key, new TextEncoder().encode(text)];
    traces.push(...hmacSha256Each(key, [bytes(5), bytes(7)]));
    traces.push(hkdfExpandSha256(key, bytes(9), 64));
    secretboxEncryptText(text, nonce, key);
    const step = hmacSha256Each(key, [Uint8Array.of(1), Uint8Array.of(2)]);
    traces.push(...step);
    const stepAd = bytes(104);
    const onStep = { ...sealOnChainStep(text, stepAd, nonce, key), nonce: toBase64(nonce) };
    expect(openSealedText(onStep, bytes(104), step[0])).toBeNull();
    expect(openOnChainStep(onStep, stepAd, toBase64(key))?.plaintext).toBe(text);
    expect(openSealedText(onStep, stepAd, step[0])).toBe(text);
    expect(() => openSealedText({ ...onStep, nonce: '?' }, stepAd, step[0])).toThrow(Base64DecodeError);
    traces.push(x25519Base(key));
    traces.push(x25519(key, x25519Base(bytes(32))));
    expect(() => x25519(key, new Uint8Array(32))).toThrow(WeakPublicKeyError);
    for (const trace of traces) expect(inLibraryMemory(trace)).toBe(false);
  });
});
