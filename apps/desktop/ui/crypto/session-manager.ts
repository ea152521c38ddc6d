// Encrypting to and decrypting from one peer device: loads (or recovers, or starts) the session,
// runs the ratchet, and saves the result, all inside the pair's queue.
import { RatchetTooManySkippedMessagesError } from './errors';
import { ensureDeviceIdentity } from './identity';
import { runInPairQueue } from './pair-queue';
import { ratchetDecrypt, ratchetEncrypt, type RatchetMessage, type RatchetState } from './ratchet';
import { loadOrRecoverSession, persistAfterSkippedKey, saveSession } from './session-backup';
import { startSessionAsInitiator, startSessionAsResponder } from './session-bootstrap';
import { ensureCryptoLibrary } from './sodium';
import { isOwnIdentityLower } from './x3dh';

export async function encryptForDevice(peerDeviceId: string, text: string): Promise<RatchetMessage> {
  const identity = await ensureDeviceIdentity();
  // A stored identity is found without the library; the ratchet needs it loaded.
  await ensureCryptoLibrary();
  return runInPairQueue(identity.deviceId, peerDeviceId, async () => {
    const state =
      (await loadOrRecoverSession(identity.deviceId, peerDeviceId, identity.publicKey)) ??
      (await startSessionAsInitiator(peerDeviceId));
    const { state: next, message } = ratchetEncrypt(state, text);
    saveSession(identity.deviceId, peerDeviceId, next);
    return message;
  });
}

/** Decrypts on a throwaway responder session without storing anything (the lower key's session wins). */
async function decryptLosingSide(message: RatchetMessage): Promise<string | null> {
  try {
    const responder = await startSessionAsResponder(message.initial!);
    return ratchetDecrypt(responder, message)?.plaintext ?? null;
  } catch (error) {
    console.warn('Failed to decrypt the losing side of a mutual X3DH initiation race:', error);
    return null;
  }
}

/** The plaintext of a message from a peer device, or null when it cannot be decrypted. */
export async function decryptFromDevice(peerDeviceId: string, message: RatchetMessage): Promise<string | null> {
  const identity = await ensureDeviceIdentity();
  await ensureCryptoLibrary();
  return runInPairQueue(identity.deviceId, peerDeviceId, async () => {
    let state: RatchetState | null = await loadOrRecoverSession(identity.deviceId, peerDeviceId, identity.publicKey);

    if (message.initial && state && state.chainKeyRecv === null) {
      let ownLower: boolean;
      try {
        ownLower = isOwnIdentityLower(identity.publicKey, message.initial.identityPublicKey);
      } catch (error) {
        console.warn('Failed to bootstrap a ratchet session as responder:', error);
        return null;
      }
      if (ownLower) return decryptLosingSide(message);
      state = null;
    }

    if (!state) {
      if (!message.initial) {
        console.warn(
          'Received a ratchet message with no local session and no X3DH handshake fields -- cannot decrypt.',
        );
        return null;
      }
      try {
        state = await startSessionAsResponder(message.initial);
      } catch (error) {
        console.warn('Failed to bootstrap a ratchet session as responder:', error);
        return null;
      }
    }

    let result;
    try {
      result = ratchetDecrypt(state, message);
    } catch (error) {
      if (error instanceof RatchetTooManySkippedMessagesError) {
        console.warn('Dropping a ratchet message that would require skipping an unreasonable number of keys:', error);
        return null;
      }
      throw error;
    }
    if (!result) return null;
    if (result.viaSkippedKey && result.consumedSlot) {
      await persistAfterSkippedKey(identity.deviceId, peerDeviceId, result.state, result.consumedSlot);
    } else {
      saveSession(identity.deviceId, peerDeviceId, result.state);
    }
    return result.plaintext;
  });
}
