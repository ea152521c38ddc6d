// Encrypting to and decrypting from one peer device: loads (or recovers, or starts) the session,
// runs the ratchet, and saves the result, all inside the pair's queue.
import { RatchetTooManySkippedMessagesError } from './errors';
import { ensureDeviceIdentity } from './identity';
import { runInPairQueue } from './pair-queue';
import { ratchetDecrypt, ratchetEncrypt, type RatchetMessage, type RatchetState } from './ratchet';
import { recordLosingMessageRead, wasLosingMessageRead } from './losing-session-reads';
import { loadOrRecoverSession, persistAfterSkippedKey, saveSession } from './session-backup';
import { hasOneTimePrekey } from './prekeys';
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

/**
 * Decrypts on a throwaway responder session without storing anything (the lower key's session
 * wins). The one-time prekey stays held, as the peer's every message on its losing session
 * carries the same initial header until it reads our side; each message is read once only.
 */
async function decryptLosingSide(message: RatchetMessage): Promise<string | null> {
  const session = message.initial!.ephemeralPublicKey;
  const slot = `${message.dh}:${message.n}`;
  // A message key is usable once only, here as on a stored session.
  if (wasLosingMessageRead(session, slot)) return null;
  try {
    const responder = await startSessionAsResponder(message.initial!, { throwaway: true });
    const text = ratchetDecrypt(responder, message)?.plaintext ?? null;
    if (text !== null) recordLosingMessageRead(session, slot);
    return text;
  } catch (error) {
    console.warn('Failed to decrypt the losing side of a mutual X3DH initiation race:', error);
    return null;
  }
}

/**
 * Whether a message can belong to this session: it continues the receiving chain or uses a key
 * kept for a skipped one. A message that carries an initial header and does neither comes from
 * another session of the peer (an initiator's header travels only on its first chain).
 */
function onSessionChains(state: RatchetState, message: RatchetMessage): boolean {
  return message.dh === state.dhrPublic || Object.hasOwn(state.skippedKeys, `${message.dh}:${message.n}`);
}

/** Whether this device already answered the message's session start (its one-time prekey is used up). */
function answeredBefore(message: RatchetMessage): boolean {
  const named = message.initial?.usedOneTimePrekeyPublicKey;
  return !!named && !hasOneTimePrekey(named);
}

/**
 * A message of the peer's losing session that arrives after our own session has received: we hold
 * the lower key, the message is on none of our session's chains, and its session start was never
 * answered here. (A malformed key in the header is judged by the session itself.)
 */
function isLosingSessionReadLate(ownIdentityPublicKey: string, state: RatchetState, message: RatchetMessage): boolean {
  if (onSessionChains(state, message) || answeredBefore(message)) return false;
  try {
    return isOwnIdentityLower(ownIdentityPublicKey, message.initial!.identityPublicKey);
  } catch {
    return false;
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
    } else if (message.initial && state && isLosingSessionReadLate(identity.publicKey, state, message)) {
      return decryptLosingSide(message);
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
