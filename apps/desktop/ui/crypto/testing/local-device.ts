// Puts a device identity and ratchet sessions straight into local storage, and answers every
// request with 404, for tests of receiving code that must never need the network.
import { vi } from 'vitest';
import {
  STORAGE_DEVICE_ID,
  STORAGE_IDENTITY_PRIVATE_KEY,
  STORAGE_IDENTITY_PUBLIC_KEY,
  STORAGE_SESSION_PREFIX,
} from '../constants';
import type { RatchetState } from '../ratchet';
import { serializeRatchetState } from '../ratchet-format';
import type { TestKeys } from './sessions';

export function storeIdentity(identity: TestKeys, deviceId: string): void {
  localStorage.setItem(STORAGE_IDENTITY_PUBLIC_KEY, identity.publicKey);
  localStorage.setItem(STORAGE_IDENTITY_PRIVATE_KEY, identity.privateKey);
  localStorage.setItem(STORAGE_DEVICE_ID, deviceId);
}

export function storeSession(peerDeviceId: string, state: RatchetState): void {
  localStorage.setItem(STORAGE_SESSION_PREFIX + peerDeviceId, serializeRatchetState(state));
}

export function storedSessionText(peerDeviceId: string): string | null {
  return localStorage.getItem(STORAGE_SESSION_PREFIX + peerDeviceId);
}

/** Every request is answered 404 with an error body; returns the spy to inspect what was asked. */
export function answerEverything404() {
  return vi.spyOn(globalThis, 'fetch').mockImplementation(
    async () =>
      new Response(JSON.stringify({ error: 'Not found' }), {
        status: 404,
        headers: { 'Content-Type': 'application/json' },
      }),
  );
}
