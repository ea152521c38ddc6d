// The one source of randomness of the encryption subsystem: key pairs, nonces, salts and set-up
// tokens all come from here, so tests can replay fixed values by installing another source.
import { KEY_BYTES } from './constants';
import { sodium } from './sodium';

export interface RandomSource {
  /** `length` uniformly random bytes. */
  bytes(length: number): Uint8Array;
  /** A random unique token (a UUID where the platform has one). */
  uuid(): string;
}

export interface KeyPair {
  publicKey: Uint8Array;
  secretKey: Uint8Array;
}

/** Web Crypto's generator hands out at most this many bytes per call. */
const MAX_RANDOM_VALUES_BYTES = 65_536;

/**
 * The platform's CSPRNG (what libsodium's `randombytes_buf` uses underneath in the web engine),
 * called directly: going through the WebAssembly library costs far more per draw.
 */
function platformBytes(length: number): Uint8Array {
  const platformCrypto = globalThis.crypto;
  if (!platformCrypto || typeof platformCrypto.getRandomValues !== 'function') return sodium().randombytes_buf(length);
  const out = new Uint8Array(length);
  for (let offset = 0; offset < length; offset += MAX_RANDOM_VALUES_BYTES) {
    platformCrypto.getRandomValues(out.subarray(offset, Math.min(length, offset + MAX_RANDOM_VALUES_BYTES)));
  }
  return out;
}

const platformSource: RandomSource = {
  bytes: platformBytes,
  uuid: () => {
    const platformCrypto = globalThis.crypto;
    if (platformCrypto && typeof platformCrypto.randomUUID === 'function') {
      return platformCrypto.randomUUID();
    }
    return `${Date.now()}-${Math.random()}`;
  },
};

let source: RandomSource = platformSource;

export function setRandomSource(replacement: RandomSource): void {
  source = replacement;
}

export function resetRandomSource(): void {
  source = platformSource;
}

export function randomBytes(length: number): Uint8Array {
  const bytes = source.bytes(length);
  if (bytes.length !== length) {
    throw new Error(`The random source returned ${bytes.length} bytes instead of ${length}.`);
  }
  return bytes;
}

export function randomUuid(): string {
  return source.uuid();
}

/**
 * An X25519 pair exactly as `crypto_box_keypair` makes it: 32 random secret bytes (unclamped, as
 * stored) and their base-point multiple as the public key.
 */
export function generateBoxKeyPair(): KeyPair {
  const secretKey = randomBytes(KEY_BYTES);
  return { publicKey: sodium().crypto_scalarmult_base(secretKey), secretKey };
}

/** An Ed25519 pair exactly as `crypto_sign_keypair` makes it: from a 32-byte random seed. */
export function generateSigningKeyPair(): KeyPair {
  const pair = sodium().crypto_sign_seed_keypair(randomBytes(KEY_BYTES));
  return { publicKey: pair.publicKey, secretKey: pair.privateKey };
}
