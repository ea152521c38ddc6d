// This device's prekey material: the Ed25519 signing key, the signed prekey with its retired
// predecessors, and the one-time prekeys; their maintenance and upload, their use when answering
// a session start, and their export into (and import from) the key backup.
import {
  HELD_ONE_TIME_PREKEY_LIFETIME_MS,
  ONE_TIME_PREKEY_LOW_WATER,
  ONE_TIME_PREKEYS_KEPT,
  ONE_TIME_PREKEYS_PER_REFILL,
  RETIRED_SIGNED_PREKEYS_KEPT,
  SIGNED_PREKEY_LIFETIME_MS,
  STORAGE_HELD_ONE_TIME_PREKEYS,
  STORAGE_LOSING_SESSION_READS,
  STORAGE_ONE_TIME_PREKEYS,
  STORAGE_RETIRED_SIGNED_PREKEYS,
  STORAGE_SESSION_PREFIX,
  STORAGE_SIGNED_PREKEY_CREATED_AT,
  STORAGE_SIGNED_PREKEY_PRIVATE_KEY,
  STORAGE_SIGNED_PREKEY_PUBLIC_KEY,
  STORAGE_SIGNING_PRIVATE_KEY,
  STORAGE_SIGNING_PUBLIC_KEY,
} from './constants';
import { fromBase64, toBase64 } from './encoding';
import { DeviceSetupError } from './errors';
import { ensureDeviceIdentity } from './identity';
import { localKeysWithPrefix, readLocal, readLocalArray, removeLocal, writeLocal } from './local-storage';
import { clearPairQueues } from './pair-queue';
import { fetchPrekeyCounts, uploadPrekeys, uploadSigningKey } from './prekey-requests';
import { generateBoxKeyPair, generateSigningKeyPair } from './random';
import { sodium, waitForCryptoLibrary } from './sodium';

export interface StoredKeyPair {
  publicKey: string;
  privateKey: string;
}

/** The private prekey material carried inside a key backup. */
export interface RatchetIdentityExport {
  signingPublicKey: string;
  signingPrivateKey: string;
  signedPrekeyPublicKey: string;
  signedPrekeyPrivateKey: string;
  signedPrekeyCreatedAt: string;
  oneTimePrekeys: StoredKeyPair[];
}

const SIGNING_KEY_STORAGE_MESSAGE =
  'This device cannot store its ratchet signing key (local storage is unavailable, full, or disabled).';
const SIGNED_PREKEY_STORAGE_MESSAGE =
  'This device cannot store its ratchet signed prekey (local storage is unavailable, full, or disabled).';

const PREKEY_STORAGE_KEYS = [
  STORAGE_SIGNING_PUBLIC_KEY,
  STORAGE_SIGNING_PRIVATE_KEY,
  STORAGE_SIGNED_PREKEY_PUBLIC_KEY,
  STORAGE_SIGNED_PREKEY_PRIVATE_KEY,
  STORAGE_SIGNED_PREKEY_CREATED_AT,
  STORAGE_RETIRED_SIGNED_PREKEYS,
  STORAGE_ONE_TIME_PREKEYS,
  STORAGE_HELD_ONE_TIME_PREKEYS,
  STORAGE_LOSING_SESSION_READS,
];

function isStoredKeyPair(value: unknown): value is StoredKeyPair {
  if (typeof value !== 'object' || value === null) return false;
  const pair = value as Record<string, unknown>;
  return typeof pair.publicKey === 'string' && typeof pair.privateKey === 'string';
}

function readKeyPairList(key: string): StoredKeyPair[] {
  return readLocalArray(key).filter(isStoredKeyPair);
}

function pairFrom(pair: { publicKey: Uint8Array; secretKey: Uint8Array }): StoredKeyPair {
  return { publicKey: toBase64(pair.publicKey), privateKey: toBase64(pair.secretKey) };
}

export function currentSignedPrekey(): StoredKeyPair | null {
  const publicKey = readLocal(STORAGE_SIGNED_PREKEY_PUBLIC_KEY);
  const privateKey = readLocal(STORAGE_SIGNED_PREKEY_PRIVATE_KEY);
  return publicKey && privateKey ? { publicKey, privateKey } : null;
}

export function retiredSignedPrekeys(): StoredKeyPair[] {
  return readKeyPairList(STORAGE_RETIRED_SIGNED_PREKEYS);
}

export function storedOneTimePrekeys(): StoredKeyPair[] {
  return readKeyPairList(STORAGE_ONE_TIME_PREKEYS);
}

interface HeldKeyPair extends StoredKeyPair {
  heldAt: number;
}

/** Held one-time prekeys still within their lifetime (expired ones are forgotten as they are read). */
function heldOneTimePrekeys(now: number): HeldKeyPair[] {
  return readLocalArray(STORAGE_HELD_ONE_TIME_PREKEYS).filter(
    (pair): pair is HeldKeyPair =>
      isStoredKeyPair(pair) &&
      typeof (pair as HeldKeyPair).heldAt === 'number' &&
      now - (pair as HeldKeyPair).heldAt < HELD_ONE_TIME_PREKEY_LIFETIME_MS,
  );
}

/** Writes a key list; a failure is ignored (the key is used all the same, and may fail later). */
function writeKeyList(key: string, list: unknown[]): void {
  try {
    writeLocal(key, JSON.stringify(list));
  } catch {
    // Storage is full or disabled.
  }
}

/** Removes the named one-time prekey (unused or held) and returns its secret, or null when not held. */
export function takeOneTimePrekey(publicKey: string): Uint8Array | null {
  const list = storedOneTimePrekeys();
  const index = list.findIndex((pair) => pair.publicKey === publicKey);
  if (index >= 0) {
    const [taken] = list.splice(index, 1);
    writeKeyList(STORAGE_ONE_TIME_PREKEYS, list);
    return fromBase64(taken.privateKey);
  }
  const held = heldOneTimePrekeys(Date.now());
  const heldIndex = held.findIndex((pair) => pair.publicKey === publicKey);
  if (heldIndex < 0) return null;
  const [taken] = held.splice(heldIndex, 1);
  writeKeyList(STORAGE_HELD_ONE_TIME_PREKEYS, held);
  return fromBase64(taken.privateKey);
}

/** Whether this device still holds the named one-time prekey, unused or held for a racing session. */
export function hasOneTimePrekey(publicKey: string): boolean {
  return [...storedOneTimePrekeys(), ...heldOneTimePrekeys(Date.now())].some((pair) => pair.publicKey === publicKey);
}

/**
 * The secret of the named one-time prekey without using it up: an unused key moves to the held
 * list, where it stays for a bounded time. The losing side of a mutual initiation needs it for
 * every message of that session, each decrypted afresh and never stored.
 */
export function holdOneTimePrekey(publicKey: string, now = Date.now()): Uint8Array | null {
  const held = heldOneTimePrekeys(now);
  const found = held.find((pair) => pair.publicKey === publicKey);
  if (found) return fromBase64(found.privateKey);
  const list = storedOneTimePrekeys();
  const index = list.findIndex((pair) => pair.publicKey === publicKey);
  if (index < 0) {
    writeKeyList(STORAGE_HELD_ONE_TIME_PREKEYS, held);
    return null;
  }
  const [moved] = list.splice(index, 1);
  writeKeyList(STORAGE_HELD_ONE_TIME_PREKEYS, [...held, { ...moved, heldAt: now }]);
  writeKeyList(STORAGE_ONE_TIME_PREKEYS, list);
  return fromBase64(moved.privateKey);
}

async function ensureSigningKey(deviceId: string): Promise<Uint8Array> {
  const publicKey = readLocal(STORAGE_SIGNING_PUBLIC_KEY);
  const privateKey = readLocal(STORAGE_SIGNING_PRIVATE_KEY);
  if (publicKey && privateKey) return fromBase64(privateKey);
  const pair = pairFrom(generateSigningKeyPair());
  try {
    writeLocal(STORAGE_SIGNING_PUBLIC_KEY, pair.publicKey);
    writeLocal(STORAGE_SIGNING_PRIVATE_KEY, pair.privateKey);
  } catch {
    throw new DeviceSetupError(SIGNING_KEY_STORAGE_MESSAGE);
  }
  await uploadSigningKey(deviceId, pair.publicKey);
  return fromBase64(pair.privateKey);
}

function signedPrekeyIsDue(now: number): boolean {
  if (!currentSignedPrekey()) return true;
  const stored = readLocal(STORAGE_SIGNED_PREKEY_CREATED_AT);
  const createdAt = stored === null ? 0 : Number(stored);
  return Number.isNaN(createdAt) || now - createdAt >= SIGNED_PREKEY_LIFETIME_MS;
}

async function rotateSignedPrekeyIfDue(deviceId: string, signingSecretKey: Uint8Array): Promise<void> {
  const now = Date.now();
  if (!signedPrekeyIsDue(now)) return;
  const generated = generateBoxKeyPair();
  const signature = sodium().crypto_sign_detached(generated.publicKey, signingSecretKey);
  const fresh = pairFrom(generated);
  const previous = currentSignedPrekey();
  try {
    if (previous) {
      const retired = [previous, ...retiredSignedPrekeys()].slice(0, RETIRED_SIGNED_PREKEYS_KEPT);
      writeLocal(STORAGE_RETIRED_SIGNED_PREKEYS, JSON.stringify(retired));
    }
    writeLocal(STORAGE_SIGNED_PREKEY_PUBLIC_KEY, fresh.publicKey);
    writeLocal(STORAGE_SIGNED_PREKEY_PRIVATE_KEY, fresh.privateKey);
    writeLocal(STORAGE_SIGNED_PREKEY_CREATED_AT, String(now));
  } catch {
    throw new DeviceSetupError(SIGNED_PREKEY_STORAGE_MESSAGE);
  }
  await uploadPrekeys(deviceId, [{ key_type: 'signed', public_key: fresh.publicKey, signature: toBase64(signature) }]);
}

async function refillOneTimePrekeysIfLow(deviceId: string): Promise<void> {
  const counts = await fetchPrekeyCounts(deviceId);
  const held = storedOneTimePrekeys();
  if (counts.unconsumedOneTimePrekeys >= ONE_TIME_PREKEY_LOW_WATER && held.length >= ONE_TIME_PREKEY_LOW_WATER) return;
  const fresh = Array.from({ length: ONE_TIME_PREKEYS_PER_REFILL }, () => pairFrom(generateBoxKeyPair()));
  try {
    writeLocal(STORAGE_ONE_TIME_PREKEYS, JSON.stringify([...held, ...fresh].slice(-ONE_TIME_PREKEYS_KEPT)));
  } catch {
    return;
  }
  await uploadPrekeys(
    deviceId,
    fresh.map((pair) => ({ key_type: 'one_time', public_key: pair.publicKey })),
  );
}

/** Makes sure the signing key exists, rotates a week-old signed prekey and refills one-time prekeys. */
export async function runPrekeyMaintenance(): Promise<void> {
  await waitForCryptoLibrary();
  const { deviceId } = await ensureDeviceIdentity();
  const signingSecretKey = await ensureSigningKey(deviceId);
  await rotateSignedPrekeyIfDue(deviceId, signingSecretKey);
  await refillOneTimePrekeysIfLow(deviceId);
}

export function exportRatchetIdentity(): RatchetIdentityExport | null {
  const signingPublicKey = readLocal(STORAGE_SIGNING_PUBLIC_KEY);
  const signingPrivateKey = readLocal(STORAGE_SIGNING_PRIVATE_KEY);
  const signedPrekeyPublicKey = readLocal(STORAGE_SIGNED_PREKEY_PUBLIC_KEY);
  const signedPrekeyPrivateKey = readLocal(STORAGE_SIGNED_PREKEY_PRIVATE_KEY);
  const signedPrekeyCreatedAt = readLocal(STORAGE_SIGNED_PREKEY_CREATED_AT);
  if (
    !signingPublicKey ||
    !signingPrivateKey ||
    !signedPrekeyPublicKey ||
    !signedPrekeyPrivateKey ||
    !signedPrekeyCreatedAt
  ) {
    return null;
  }
  return {
    signingPublicKey,
    signingPrivateKey,
    signedPrekeyPublicKey,
    signedPrekeyPrivateKey,
    signedPrekeyCreatedAt,
    oneTimePrekeys: storedOneTimePrekeys(),
  };
}

function assertImportable(material: RatchetIdentityExport): void {
  const singles = [
    material?.signingPublicKey,
    material?.signingPrivateKey,
    material?.signedPrekeyPublicKey,
    material?.signedPrekeyPrivateKey,
    material?.signedPrekeyCreatedAt,
  ];
  if (!singles.every((value) => typeof value === 'string') || !Array.isArray(material.oneTimePrekeys)) {
    throw new Error('The recovered ratchet identity material is incomplete.');
  }
}

/** Takes over recovered prekey material, merging one-time prekeys without duplicates. Never throws. */
export function importRatchetIdentity(material: RatchetIdentityExport): void {
  try {
    assertImportable(material);
    writeLocal(STORAGE_SIGNING_PUBLIC_KEY, material.signingPublicKey);
    writeLocal(STORAGE_SIGNING_PRIVATE_KEY, material.signingPrivateKey);
    writeLocal(STORAGE_SIGNED_PREKEY_PUBLIC_KEY, material.signedPrekeyPublicKey);
    writeLocal(STORAGE_SIGNED_PREKEY_PRIVATE_KEY, material.signedPrekeyPrivateKey);
    writeLocal(STORAGE_SIGNED_PREKEY_CREATED_AT, material.signedPrekeyCreatedAt);
    const merged = storedOneTimePrekeys();
    const known = new Set(merged.map((pair) => pair.publicKey));
    for (const pair of material.oneTimePrekeys.filter(isStoredKeyPair)) {
      if (known.has(pair.publicKey)) continue;
      known.add(pair.publicKey);
      merged.push(pair);
    }
    writeLocal(STORAGE_ONE_TIME_PREKEYS, JSON.stringify(merged.slice(-ONE_TIME_PREKEYS_KEPT)));
  } catch (error) {
    console.warn("Failed to import recovered ratchet identity material (falling back to this device's own):", error);
  }
}

/** Forgets all prekey material and every stored ratchet session, and empties the pair queues. */
export function clearRatchetMaterial(): void {
  const sessionKeys = localKeysWithPrefix(STORAGE_SESSION_PREFIX);
  for (const key of [...PREKEY_STORAGE_KEYS, ...sessionKeys]) removeLocal(key);
  clearPairQueues();
}
