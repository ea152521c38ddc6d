// Comparison helpers of the vector runner: each throws a `VectorMismatch` naming what differed.
import { fromBase64, toBase64 } from '../encoding';
import { resetRandomSource, setRandomSource } from '../random';
import { sodium } from '../sodium';
import { ScriptedRandomSource } from './scripted-random';

export class VectorMismatch extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'VectorMismatch';
  }
}

export interface VectorCase {
  name: string;
  run: () => void | Promise<void>;
}

/** JSON with object members sorted, so structural comparisons ignore member order. */
function canonical(value: unknown): string {
  return (
    JSON.stringify(value, (_key, inner: unknown) => {
      if (inner instanceof Uint8Array) return toBase64(inner);
      if (typeof inner === 'object' && inner !== null && !Array.isArray(inner)) {
        return Object.fromEntries(Object.entries(inner).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
      }
      return inner;
    }) ?? 'undefined'
  );
}

function shorten(text: string): string {
  return text.length > 120 ? `${text.slice(0, 117)}...` : text;
}

/** Structural equality (bytes compare as base64; member order ignored). */
export function expectSame(what: string, actual: unknown, expected: unknown): void {
  const a = canonical(actual);
  const e = canonical(expected);
  if (a !== e) throw new VectorMismatch(`${what}: expected ${shorten(e)}, got ${shorten(a)}`);
}

/** Exact text equality, for JSON texts whose member order and spelling matter. */
export function expectText(what: string, actual: string, expected: string): void {
  if (actual !== expected) {
    let at = 0;
    while (at < actual.length && actual[at] === expected[at]) at += 1;
    throw new VectorMismatch(
      `${what}: texts differ at character ${at}: expected ${shorten(JSON.stringify(expected.slice(at)))}, got ${shorten(JSON.stringify(actual.slice(at)))}`,
    );
  }
}

export function expectTrue(what: string, condition: boolean): void {
  if (!condition) throw new VectorMismatch(what);
}

/** Runs `action` expecting an error of the named class (and message, when given). */
export function expectError(what: string, action: () => unknown, name: string, message?: string): void {
  let thrown: unknown = null;
  try {
    action();
  } catch (error) {
    thrown = error;
  }
  if (!(thrown instanceof Error)) throw new VectorMismatch(`${what}: expected ${name}, nothing was thrown`);
  if (thrown.name !== name)
    throw new VectorMismatch(`${what}: expected ${name}, got ${thrown.name}: ${thrown.message}`);
  if (message !== undefined && thrown.message !== message) {
    throw new VectorMismatch(
      `${what}: expected message ${JSON.stringify(message)}, got ${JSON.stringify(thrown.message)}`,
    );
  }
}

export function b64(text: string): Uint8Array {
  return fromBase64(text);
}

/** Runs `action` with the given values as the only random draws; returns its result and the draws. */
export function withDraws<T>(values: Uint8Array[], action: () => T): { result: T; drawn: Uint8Array[] } {
  const source = new ScriptedRandomSource(values);
  setRandomSource(source);
  try {
    return { result: action(), drawn: source.drawn };
  } finally {
    resetRandomSource();
  }
}

export interface X25519Pair {
  label?: string;
  publicKey: string;
  secretKey: string;
}

export interface Ed25519Pair extends X25519Pair {
  seed: string;
}

/** An injected X25519 pair must be what `crypto_box_keypair` makes from its secret. */
export function expectX25519Pair(what: string, pair: X25519Pair): void {
  expectSame(`${what} public key`, sodium().crypto_scalarmult_base(b64(pair.secretKey)), pair.publicKey);
}

/** An Ed25519 pair must be what `crypto_sign_seed_keypair` makes from its seed. */
export function expectEd25519Pair(what: string, pair: Ed25519Pair): void {
  const made = sodium().crypto_sign_seed_keypair(b64(pair.seed));
  expectSame(`${what} public key`, made.publicKey, pair.publicKey);
  expectSame(`${what} secret key`, made.privateKey, pair.secretKey);
}
