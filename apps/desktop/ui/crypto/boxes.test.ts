// Public-key boxes opened many at a time: the key agreement done once per sender must never let a
// box open under the wrong keys, whichever own key or sender came before.
import { beforeAll, describe, expect, it } from 'vitest';
import { boxKey, boxText, forgetBoxSharedKeys, openBoxedKey, openBoxedText } from './boxes';
import { ensureCryptoLibrary } from './sodium';
import { newKeyPair, type TestKeys } from './testing/sessions';

let alice: TestKeys;
let bob: TestKeys;
let carol: TestKeys;

beforeAll(async () => {
  await ensureCryptoLibrary();
  [alice, bob, carol] = [newKeyPair(), newKeyPair(), newKeyPair()];
});

describe('opening boxes', () => {
  it('opens every box of a long run from several senders, each under its own sender', () => {
    const senders = [alice, carol];
    const boxes = Array.from({ length: 40 }, (_, n) => {
      const from = senders[n % 2];
      return { from, sealed: boxText(`text ${n}`, bob.publicKey, from.privateKey) };
    });
    expect(
      boxes.map(({ from, sealed }) => openBoxedText(sealed.ciphertext, sealed.nonce, from.publicKey, bob.privateKey)),
    ).toEqual(boxes.map((_, n) => `text ${n}`));
    // The same boxes named with the other sender do not open.
    expect(
      boxes.map(({ from, sealed }) =>
        openBoxedText(sealed.ciphertext, sealed.nonce, (from === alice ? carol : alice).publicKey, bob.privateKey),
      ),
    ).toEqual(boxes.map(() => null));
  });

  it.each([
    ['another own key after the first', () => [bob, carol]],
    ['the first own key again after another', () => [carol, bob]],
  ])('keys agreed for one own key never open boxes for %s', (_name, order) => {
    const [first, second] = order();
    const forFirst = boxText('for the first', first.publicKey, alice.privateKey);
    const forSecond = boxText('for the second', second.publicKey, alice.privateKey);
    expect(openBoxedText(forFirst.ciphertext, forFirst.nonce, alice.publicKey, first.privateKey)).toBe('for the first');
    expect(openBoxedText(forFirst.ciphertext, forFirst.nonce, alice.publicKey, second.privateKey)).toBeNull();
    expect(openBoxedText(forSecond.ciphertext, forSecond.nonce, alice.publicKey, second.privateKey)).toBe(
      'for the second',
    );
    expect(openBoxedText(forSecond.ciphertext, forSecond.nonce, alice.publicKey, first.privateKey)).toBeNull();
  });

  it('still opens after the kept keys are forgotten, and keys open like texts', () => {
    const key = new Uint8Array(32).fill(7);
    const sealed = boxKey(key, bob.publicKey, alice.privateKey);
    expect(openBoxedKey(sealed.ciphertext, sealed.nonce, alice.publicKey, bob.privateKey)).toEqual(key);
    forgetBoxSharedKeys();
    expect(openBoxedKey(sealed.ciphertext, sealed.nonce, alice.publicKey, bob.privateKey)).toEqual(key);
  });

  it.each([
    ['a malformed sender key', { sender: 'not base64!' }],
    ['a sender key of the wrong length', { sender: 'AAAA' }],
    ['a sender key that is not text', { sender: 42 }],
    ['a tampered ciphertext', { tamper: true }],
  ])('gives null for %s', (_name, { sender, tamper }: { sender?: unknown; tamper?: boolean }) => {
    const sealed = boxText('hello', bob.publicKey, alice.privateKey);
    // A first character other than the one sealed, so the tampering never leaves the text as it was.
    const first = sealed.ciphertext[0] === 'A' ? 'B' : 'A';
    const ciphertext = tamper ? `${first}${sealed.ciphertext.slice(1)}` : sealed.ciphertext;
    expect(openBoxedText(ciphertext, sealed.nonce, sender ?? alice.publicKey, bob.privateKey)).toBeNull();
  });
});
