// @vitest-environment node
// The pickle key is derived once per identity and held in memory only: pickles made with the held
// key are exactly those of a fresh derivation, another identity never gets a stale key, and the
// held key is zeroed when it is forgotten (account switch, sign-out).
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { LABEL_PICKLE_KEY } from './constants';
import { fromBase64, utf8Decode } from './encoding';
import * as hkdf from './hkdf';
import { forgetPickleKey, openPickle, pickleRatchetState } from './pickle';
import { serializeRatchetState } from './ratchet-format';
import { ensureCryptoLibrary, sodium } from './sodium';
import { newKeyPair, newSessionPair } from './testing/sessions';

vi.mock('./hkdf', async (original) => {
  const actual = await original<typeof import('./hkdf')>();
  return { ...actual, derivePickleKey: vi.fn(actual.derivePickleKey) };
});

const derivations = vi.mocked(hkdf.derivePickleKey);

beforeAll(async () => {
  await ensureCryptoLibrary();
});
beforeEach(() => {
  forgetPickleKey();
  derivations.mockClear();
});

/** The state a pickle holds, opened with a key derived afresh through the library's own functions. */
function openIndependently(pickle: ReturnType<typeof pickleRatchetState>, secret: Uint8Array): string {
  const key = sodium().crypto_auth_hmacsha256(
    new Uint8Array([...new TextEncoder().encode(LABEL_PICKLE_KEY), 1]),
    sodium().crypto_auth_hmacsha256(secret, new Uint8Array(32)),
  );
  return utf8Decode(
    sodium().crypto_secretbox_open_easy(fromBase64(pickle.pickleCiphertext), fromBase64(pickle.pickleNonce), key),
  );
}

describe('the held pickle key', () => {
  it('seals exactly what a fresh derivation opens, deriving once per identity', () => {
    const { alice, bob } = newSessionPair();
    const [first, second] = [newKeyPair(), newKeyPair()].map((keys) => fromBase64(keys.privateKey));
    for (const [secret, state] of [
      [first, alice],
      [first, bob],
      [second, alice],
      [first, bob],
    ] as const) {
      const pickle = pickleRatchetState(state, secret);
      expect(openIndependently(pickle, secret)).toBe(serializeRatchetState(state));
      expect(openPickle(pickle, secret)).toEqual(JSON.parse(serializeRatchetState(state)));
    }
    // first, then second, then first again: the switch back derives anew.
    expect(derivations).toHaveBeenCalledTimes(3);
  });

  it("zeroes the key when forgotten or replaced by another identity's, leaving the caller's secret alone", () => {
    const { alice } = newSessionPair();
    const secret = fromBase64(newKeyPair().privateKey);
    pickleRatchetState(alice, secret);
    const firstKey = derivations.mock.results[0].value as Uint8Array;
    expect(firstKey.some((byte) => byte !== 0)).toBe(true);
    pickleRatchetState(alice, fromBase64(newKeyPair().privateKey));
    expect(firstKey.every((byte) => byte === 0)).toBe(true);
    expect(secret.some((byte) => byte !== 0)).toBe(true);

    const secondKey = derivations.mock.results[1].value as Uint8Array;
    forgetPickleKey();
    expect(secondKey.every((byte) => byte === 0)).toBe(true);
  });
});
