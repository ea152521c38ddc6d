// hkdf.json: the HKDF building block, and the labelled derivations through the functions that use them.
import {
  KEY_BYTES,
  LABEL_CACHE_KEY,
  LABEL_HISTORY_KEY,
  LABEL_PICKLE_KEY,
  LABEL_RATCHET_ROOT,
  LABEL_X3DH,
} from '../constants';
import { concatBytes, utf8Encode } from '../encoding';
import { deriveCacheKey, deriveHistoryKey, derivePickleKey, hkdfExpand, hkdfExtract, ZERO_SALT } from '../hkdf';
import { kdfRk } from '../ratchet';
import { deriveX3dhSecret } from '../x3dh';
import { b64, expectSame, expectX25519Pair, type VectorCase, type X25519Pair } from './expect';

interface HkdfCase {
  name: string;
  salt: string;
  ikm: string;
  info: string | null;
  info_b64: string;
  length: number;
  prk: string;
  okm: string;
}

const identityLabels: Record<string, (secret: Uint8Array) => Uint8Array> = {
  [LABEL_PICKLE_KEY]: derivePickleKey,
  [LABEL_HISTORY_KEY]: deriveHistoryKey,
  [LABEL_CACHE_KEY]: deriveCacheKey,
};

function isZeroSalt(salt: Uint8Array): boolean {
  return salt.length === ZERO_SALT.length && salt.every((byte) => byte === 0);
}

/** Runs the case again through the dedicated derivation that production code uses for its label. */
function checkDedicatedDerivation(c: HkdfCase, salt: Uint8Array, ikm: Uint8Array): void {
  if (c.info === null) return;
  const identityDerivation = identityLabels[c.info];
  if (identityDerivation && isZeroSalt(salt) && c.length === KEY_BYTES && ikm.length === KEY_BYTES) {
    expectSame(`${c.info} derivation`, identityDerivation(ikm), c.okm);
  }
  if (
    c.info === LABEL_X3DH &&
    isZeroSalt(salt) &&
    c.length === KEY_BYTES &&
    (ikm.length === 96 || ikm.length === 128)
  ) {
    const parts = [0, 1, 2, 3].map((i) => ikm.slice(i * KEY_BYTES, (i + 1) * KEY_BYTES)).filter((p) => p.length);
    expectSame('deriveX3dhSecret', deriveX3dhSecret(parts[0], parts[1], parts[2], parts[3]), c.okm);
  }
  if (
    c.info === LABEL_RATCHET_ROOT &&
    c.length === 2 * KEY_BYTES &&
    salt.length === KEY_BYTES &&
    ikm.length === KEY_BYTES
  ) {
    const { rootKey, chainKey } = kdfRk(salt, ikm);
    expectSame('KDF_RK output', concatBytes(rootKey, chainKey), c.okm);
  }
}

export function hkdfCases(data: { identity_keypair?: X25519Pair; cases: HkdfCase[] }): VectorCase[] {
  const cases: VectorCase[] = data.cases.map((c) => ({
    name: c.name,
    run: () => {
      const salt = b64(c.salt);
      const ikm = b64(c.ikm);
      const info = b64(c.info_b64);
      if (c.info !== null) expectSame('info label bytes', utf8Encode(c.info), info);
      const prk = hkdfExtract(salt, ikm);
      expectSame('prk', prk, c.prk);
      expectSame('okm', hkdfExpand(prk, info, c.length), c.okm);
      checkDedicatedDerivation(c, salt, ikm);
    },
  }));
  if (data.identity_keypair) {
    const pair = data.identity_keypair;
    cases.push({ name: 'identity_keypair', run: () => expectX25519Pair('identity', pair) });
  }
  return cases;
}
