// This device's identity key and device id: where they are stored, whose account they belong to,
// and how a device without one creates and registers it, with a claim in shared storage so that
// several windows of one installation register only once.
import { getStoredUser } from '../core/api';
import {
  DEFAULT_DEVICE_LABEL_PLATFORM,
  SETUP_CLAIM_ATTEMPTS,
  SETUP_CLAIM_SETTLE_MS,
  SETUP_CLAIM_STALE_MS,
  SETUP_WAIT_LIMIT_MS,
  SETUP_WAIT_POLL_MS,
  STORAGE_DEVICE_ID,
  STORAGE_IDENTITY_PRIVATE_KEY,
  STORAGE_IDENTITY_PUBLIC_KEY,
  STORAGE_OWNER_USER_ID,
  STORAGE_PROBE,
  STORAGE_SETUP_CLAIM,
} from './constants';
import { registerDevice } from './device-registry';
import { toBase64 } from './encoding';
import { DeviceSetupError, errorMessage, STORAGE_UNAVAILABLE_MESSAGE } from './errors';
import { keyStore, readLocal, removeLocal, writeLocal } from './local-storage';
import { generateBoxKeyPair, randomUuid } from './random';
import { ensureCryptoLibrary } from './sodium';

export interface DeviceIdentity {
  publicKey: string;
  privateKey: string;
  deviceId: string;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The `id` of the signed-in user, or null when nobody is signed in. */
export function signedInUserId(): string | null {
  const id = getStoredUser()?.id;
  return id === undefined || id === null || id === '' ? null : String(id);
}

/** The stored identity belongs to whoever is signed in, unless both are known and they differ. */
function ownerMatches(): boolean {
  const owner = readLocal(STORAGE_OWNER_USER_ID);
  const user = signedInUserId();
  return !owner || user === null || owner === user;
}

/** The stored identity, or null when it is incomplete, unreadable or another account's. */
export function loadDeviceIdentity(): DeviceIdentity | null {
  try {
    const publicKey = readLocal(STORAGE_IDENTITY_PUBLIC_KEY);
    const privateKey = readLocal(STORAGE_IDENTITY_PRIVATE_KEY);
    const deviceId = readLocal(STORAGE_DEVICE_ID);
    if (!publicKey || !privateKey || !deviceId || !ownerMatches()) return null;
    return { publicKey, privateKey, deviceId };
  } catch {
    return null;
  }
}

export function currentDeviceId(): string | null {
  return readLocal(STORAGE_DEVICE_ID) || null;
}

/** The owner id stored with the identity, for the account-switch check. */
export function storedOwnerUserId(): string | null {
  return readLocal(STORAGE_OWNER_USER_ID) || null;
}

function deviceLabel(): string {
  const platform = globalThis.navigator?.platform || DEFAULT_DEVICE_LABEL_PLATFORM;
  return `${platform} - ${new Date().toLocaleDateString()}`;
}

interface SetupClaim {
  token: string;
  claimedAt: number;
}

function readClaim(): SetupClaim | null {
  try {
    const claim: unknown = JSON.parse(readLocal(STORAGE_SETUP_CLAIM) ?? 'null');
    if (typeof claim !== 'object' || claim === null) return null;
    const { token, claimedAt } = claim as Partial<SetupClaim>;
    return typeof token === 'string' && typeof claimedAt === 'number' ? { token, claimedAt } : null;
  } catch {
    return null;
  }
}

/** Claims set-up for this window; the last writer within the settle time wins. */
async function tryClaim(): Promise<string | null> {
  const existing = readClaim();
  if (existing && Date.now() - existing.claimedAt < SETUP_CLAIM_STALE_MS) return null;
  const token = randomUuid();
  try {
    writeLocal(STORAGE_SETUP_CLAIM, JSON.stringify({ token, claimedAt: Date.now() }));
  } catch {
    return null;
  }
  await sleep(SETUP_CLAIM_SETTLE_MS);
  return readClaim()?.token === token ? token : null;
}

function releaseClaim(token: string): void {
  if (readClaim()?.token === token) removeLocal(STORAGE_SETUP_CLAIM);
}

/** Waits for the window holding the claim to store an identity; null when it never does. */
async function waitForOtherWindow(): Promise<DeviceIdentity | null> {
  const deadline = Date.now() + SETUP_WAIT_LIMIT_MS;
  for (;;) {
    const identity = loadDeviceIdentity();
    if (identity) return identity;
    if (Date.now() >= deadline) return null;
    await sleep(SETUP_WAIT_POLL_MS);
  }
}

function probeStorage(): void {
  try {
    writeLocal(STORAGE_PROBE, '1');
    keyStore().remove(STORAGE_PROBE);
  } catch {
    throw new DeviceSetupError(STORAGE_UNAVAILABLE_MESSAGE);
  }
}

function recordOwner(): void {
  const user = signedInUserId();
  if (user === null) return;
  try {
    writeLocal(STORAGE_OWNER_USER_ID, user);
  } catch {
    // The owner is written again at the next creation or install.
  }
}

async function createAndRegister(): Promise<DeviceIdentity> {
  await ensureCryptoLibrary();
  const pair = generateBoxKeyPair();
  const publicKey = toBase64(pair.publicKey);
  const privateKey = toBase64(pair.secretKey);
  let deviceId: string;
  try {
    deviceId = await registerDevice(publicKey, deviceLabel());
  } catch (error) {
    const message = errorMessage(error);
    throw new DeviceSetupError(
      message ? `Failed to register this device: ${message}` : 'Failed to register this device.',
    );
  }
  try {
    writeLocal(STORAGE_IDENTITY_PUBLIC_KEY, publicKey);
    writeLocal(STORAGE_IDENTITY_PRIVATE_KEY, privateKey);
    writeLocal(STORAGE_DEVICE_ID, deviceId);
  } catch {
    throw new DeviceSetupError(STORAGE_UNAVAILABLE_MESSAGE);
  }
  recordOwner();
  return { publicKey, privateKey, deviceId };
}

async function obtainIdentity(): Promise<DeviceIdentity> {
  const present = loadDeviceIdentity();
  if (present) return present;
  probeStorage();
  let claim: string | null = null;
  for (let attempt = 0; attempt < SETUP_CLAIM_ATTEMPTS && !claim; attempt += 1) {
    claim = await tryClaim();
    if (!claim) {
      const adopted = await waitForOtherWindow();
      if (adopted) return adopted;
    }
  }
  try {
    // Another window may have finished between our first look and our claim.
    const stored = loadDeviceIdentity();
    if (stored) return stored;
    return await createAndRegister();
  } finally {
    if (claim) releaseClaim(claim);
  }
}

let identityPromise: Promise<DeviceIdentity> | null = null;

/** The device identity, created and registered when none is stored. Concurrent callers share one run. */
export function ensureDeviceIdentity(): Promise<DeviceIdentity> {
  if (!identityPromise) {
    const attempt = obtainIdentity();
    identityPromise = attempt;
    attempt.catch(() => {
      if (identityPromise === attempt) identityPromise = null;
    });
  }
  return identityPromise;
}

/** Stores a recovered identity as this device's; write failures propagate. */
export function installDeviceIdentity(identity: DeviceIdentity): void {
  writeLocal(STORAGE_IDENTITY_PUBLIC_KEY, identity.publicKey);
  writeLocal(STORAGE_IDENTITY_PRIVATE_KEY, identity.privateKey);
  writeLocal(STORAGE_DEVICE_ID, identity.deviceId);
  const user = signedInUserId();
  if (user !== null) writeLocal(STORAGE_OWNER_USER_ID, user);
  identityPromise = Promise.resolve(identity);
}

export function clearDeviceIdentity(): void {
  identityPromise = null;
  for (const key of [
    STORAGE_IDENTITY_PUBLIC_KEY,
    STORAGE_IDENTITY_PRIVATE_KEY,
    STORAGE_DEVICE_ID,
    STORAGE_OWNER_USER_ID,
  ]) {
    removeLocal(key);
  }
}
