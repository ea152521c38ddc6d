// Encryption readiness: the one promise the rest of the client waits on before it encrypts or
// decrypts, the stores views follow, the account-switch wipe, and the start-up decision between
// setting up a device and offering key recovery.
import { writable } from 'svelte/store';
import { forgetBoxSharedKeys } from './boxes';
import { RECOVERY_CHECK_ATTEMPTS, RECOVERY_CHECK_RETRY_STEP_MS } from './constants';
import { errorMessage } from './errors';
import {
  clearDeviceIdentity,
  type DeviceIdentity,
  ensureDeviceIdentity,
  signedInUserId,
  storedOwnerUserId,
} from './identity';
import { needsRecoveryPrompt } from './key-backup';
import { clearDecryptedMessageStore } from './message-store';
import { forgetPickleKey } from './pickle';
import { clearRatchetMaterial, runPrekeyMaintenance } from './prekeys';
import { wipeRandomPool } from './random';

export type { DeviceIdentity } from './identity';

/** The ready identity; views take the private key and device id from it. */
export const e2eDeviceIdentity = writable<DeviceIdentity | null>(null);
/** True while the key-recovery prompt must be shown. */
export const e2eRecoveryPromptVisible = writable(false);
/** The message the recovery prompt shows when the backup check failed. */
export const e2eRecoveryCheckError = writable<string | null>(null);

interface Resolvers {
  resolve: (identity: DeviceIdentity) => void;
  reject: (error: unknown) => void;
}

let shared: Promise<DeviceIdentity> | null = null;
let resolvers: Resolvers | null = null;
/** Bumped by every restart and reset, so work of an earlier sequence cannot touch a newer one. */
let sequence = 0;

function createShared(): Promise<DeviceIdentity> {
  const promise = new Promise<DeviceIdentity>((resolve, reject) => {
    resolvers = { resolve, reject };
  });
  // Callers get the rejection; this branch only keeps an unobserved one from being reported.
  promise.catch(() => undefined);
  shared = promise;
  return promise;
}

/**
 * When another account's identity is stored, wipes it with all ratchet material, the random bytes
 * drawn ahead, the keys held in memory (pickle, boxes) and the decrypted-message store first.
 */
async function wipePreviousAccount(): Promise<void> {
  const owner = storedOwnerUserId();
  const user = signedInUserId();
  if (!owner || !user || owner === user) return;
  clearDeviceIdentity();
  clearRatchetMaterial();
  wipeRandomPool();
  forgetPickleKey();
  forgetBoxSharedKeys();
  try {
    await clearDecryptedMessageStore();
  } catch (error) {
    console.warn("Failed to clear the previous account's local message cache on this shared device:", error);
  }
}

function becomeReady(identity: DeviceIdentity): void {
  if (!shared) shared = Promise.resolve(identity);
  resolvers?.resolve(identity);
  resolvers = null;
  e2eDeviceIdentity.set(identity);
  runPrekeyMaintenance().catch((error: unknown) => {
    console.warn('Failed to set this device up for the Double Ratchet:', error);
  });
}

async function runAttempt(attempt: number, run: number): Promise<void> {
  if (run !== sequence) return;
  await wipePreviousAccount();
  if (run !== sequence) return;
  let promptNeeded: boolean;
  try {
    promptNeeded = await needsRecoveryPrompt();
  } catch (error) {
    console.warn('Failed to check for an existing recovery backup:', error);
    if (run !== sequence) return;
    if (attempt < RECOVERY_CHECK_ATTEMPTS) {
      setTimeout(() => void runAttempt(attempt + 1, run), attempt * RECOVERY_CHECK_RETRY_STEP_MS);
    } else {
      e2eRecoveryCheckError.set(errorMessage(error) ?? 'Could not check for an existing recovery backup.');
    }
    return;
  }
  if (run !== sequence) return;
  if (promptNeeded) {
    e2eRecoveryPromptVisible.set(true);
    return;
  }
  try {
    const identity = await ensureDeviceIdentity();
    if (run === sequence) becomeReady(identity);
  } catch (error) {
    if (run !== sequence) return;
    resolvers?.reject(error);
    resolvers = null;
  }
}

/** The shared readiness promise; the first call starts the readiness sequence. */
export function whenEncryptionReady(): Promise<DeviceIdentity> {
  if (shared) return shared;
  const promise = createShared();
  sequence += 1;
  void runAttempt(1, sequence);
  return promise;
}

/** The recovery prompt recovered a key or made a fresh one. */
export function completeSetupWithIdentity(identity: DeviceIdentity): void {
  e2eRecoveryPromptVisible.set(false);
  e2eRecoveryCheckError.set(null);
  becomeReady(identity);
}

/** The recovery prompt's "Try again": the sequence starts again at attempt 1. */
export function retryRecoveryCheck(): void {
  e2eRecoveryCheckError.set(null);
  if (!shared) createShared();
  sequence += 1;
  void runAttempt(1, sequence);
}

/** Account settings recovered a key: readiness now rests on that identity. */
export function adoptRecoveredIdentity(identity: DeviceIdentity): void {
  e2eRecoveryPromptVisible.set(false);
  e2eRecoveryCheckError.set(null);
  resolvers?.resolve(identity);
  resolvers = null;
  shared = Promise.resolve(identity);
  e2eDeviceIdentity.set(identity);
}

/** Sign-out: the next sign-in starts readiness from scratch, and the held pickle key is zeroed. */
export function resetEncryptionReadiness(): void {
  forgetPickleKey();
  sequence += 1;
  shared = null;
  resolvers = null;
  e2eRecoveryPromptVisible.set(false);
  e2eRecoveryCheckError.set(null);
  e2eDeviceIdentity.set(null);
}
