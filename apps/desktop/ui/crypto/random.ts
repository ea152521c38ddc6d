// The one source of randomness of the encryption subsystem: key pairs, nonces, salts and set-up
// tokens all come from here, so tests can replay fixed values by installing another source.
import { KEY_BYTES } from './constants';
import { x25519Base } from './library-memory';
import { RandomPool } from './random-pool';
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
/** About 170 nonces per call into the platform's generator. */
const POOL_BYTES = 4096;

/**
 * The platform's CSPRNG (what libsodium's `randombytes_buf` uses underneath in the web engine),
 * called directly: going through the WebAssembly library costs far more per draw.
 */
function fillFromPlatform(into: Uint8Array): void {
  const platformCrypto = globalThis.crypto;
  if (!platformCrypto || typeof platformCrypto.getRandomValues !== 'function') {
    into.set(sodium().randombytes_buf(into.length));
    return;
  }
  for (let offset = 0; offset < into.length; offset += MAX_RANDOM_VALUES_BYTES) {
    platformCrypto.getRandomValues(into.subarray(offset, Math.min(into.length, offset + MAX_RANDOM_VALUES_BYTES)));
  }
}

const pool = new RandomPool(fillFromPlatform, POOL_BYTES);

const platformSource: RandomSource = {
  bytes: (length) => pool.take(length),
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

/** Zeroes the platform bytes drawn ahead and not yet handed out (with the other key material). */
export function wipeRandomPool(): void {
  pool.wipe();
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
  return { publicKey: x25519Base(secretKey), secretKey };
}

/** An Ed25519 pair exactly as `crypto_sign_keypair` makes it: from a 32-byte random seed. */
export function generateSigningKeyPair(): KeyPair {
  const pair = sodium().crypto_sign_seed_keypair(randomBytes(KEY_BYTES));
  return { publicKey: pair.publicKey, secretKey: pair.privateKey };
}
