// @vitest-environment node
// The base64 codec agrees with libsodium's original variant on every input, valid or not.
import { beforeAll, describe, expect, it } from 'vitest';
import { fromBase64, toBase64 } from './encoding';
import { ensureCryptoLibrary, sodium } from './sodium';
import { seededChoices } from './testing/seeded-random';

beforeAll(async () => {
  await ensureCryptoLibrary();
});

const libsodiumDecode = (text: string): Uint8Array | null => {
  try {
    return sodium().from_base64(text, sodium().base64_variants.ORIGINAL);
  } catch {
    return null;
  }
};
const ourDecode = (text: string): Uint8Array | null => {
  try {
    return fromBase64(text);
  } catch {
    return null;
  }
};

describe('base64', () => {
  it('encodes every length like libsodium and decodes it back', () => {
    const choose = seededChoices(7);
    for (let length = 0; length < 200; length += 1) {
      const bytes = Uint8Array.from({ length }, () => Math.floor(choose() * 256));
      const text = toBase64(bytes);
      expect(text).toBe(sodium().to_base64(bytes, sodium().base64_variants.ORIGINAL));
      expect(fromBase64(text)).toEqual(bytes);
    }
  });

  it('accepts and refuses exactly what libsodium does', () => {
    const choose = seededChoices(11);
    const symbols = 'AQgw/+=Zz09-_ \n.';
    for (let trial = 0; trial < 20_000; trial += 1) {
      const length = Math.floor(choose() * 10);
      const text = Array.from({ length }, () => symbols[Math.floor(choose() * symbols.length)]).join('');
      expect(ourDecode(text), JSON.stringify(text)).toEqual(libsodiumDecode(text));
    }
  });

  it.each(['', 'AA==', 'AAA=', 'AAAA'])('accepts %j', (text) => {
    expect(ourDecode(text)).not.toBeNull();
  });

  it.each(['A', 'AA', 'AA=', 'AA===', 'AB==', 'AAB=', 'AA==AA==', ' AAAA', 'AAAA\n', '-_8=', 'ÀAAA', null, 42])(
    'refuses %j',
    (text) => {
      expect(ourDecode(text as string)).toBeNull();
    },
  );
});
