// Starting a ratchet session with X3DH: as initiator from the peer's fetched bundle, as responder
// from an incoming initial header and this device's prekeys.
import { DeviceSetupError } from './errors';
import { fromBase64 } from './encoding';
import { ensureDeviceIdentity } from './identity';
import { currentSignedPrekey, holdOneTimePrekey, retiredSignedPrekeys, takeOneTimePrekey } from './prekeys';
import { fetchPrekeyBundle } from './prekey-requests';
import { createInitiatorState, createResponderState, type InitialHeader, type RatchetState } from './ratchet';
import { initiatorAgreement, responderAgreement, verifyBundleSignature } from './x3dh';

/** A new initiator state for a peer device (not stored yet). */
export async function startSessionAsInitiator(peerDeviceId: string): Promise<RatchetState> {
  const bundle = await fetchPrekeyBundle(peerDeviceId);
  verifyBundleSignature(bundle);
  const identity = await ensureDeviceIdentity();
  const agreement = initiatorAgreement(bundle, identity);
  return createInitiatorState({
    sharedSecret: agreement.sharedSecret,
    peerSignedPrekey: bundle.signedPrekeyPublicKey,
    ownIdentityPublicKey: identity.publicKey,
    peerIdentityPublicKey: bundle.identityPublicKey,
    initialHeader: agreement.initialHeader,
  });
}

/** The signed prekey the header names: the current one, a retired one, or else the current one. */
function chooseSignedPrekey(header: InitialHeader) {
  const current = currentSignedPrekey();
  const named = header.usedSignedPrekeyPublicKey;
  if (named && current?.publicKey !== named) {
    const retired = retiredSignedPrekeys().find((pair) => pair.publicKey === named);
    if (retired) return retired;
  }
  return current;
}

/**
 * A new responder state from an initial header (not stored yet). Consumes the named one-time
 * prekey, unless the state is a throwaway that must be made again for the session's next message.
 */
export async function startSessionAsResponder(
  header: InitialHeader,
  options: { throwaway?: boolean } = {},
): Promise<RatchetState> {
  const signedPrekey = chooseSignedPrekey(header);
  if (!signedPrekey?.publicKey || !signedPrekey.privateKey) {
    throw new DeviceSetupError('This device has no local signed prekey to bootstrap a ratchet session with.');
  }
  let oneTimePrekeySecretKey: Uint8Array | null = null;
  if (header.usedOneTimePrekeyPublicKey) {
    oneTimePrekeySecretKey = options.throwaway
      ? holdOneTimePrekey(header.usedOneTimePrekeyPublicKey)
      : takeOneTimePrekey(header.usedOneTimePrekeyPublicKey);
    if (!oneTimePrekeySecretKey) {
      console.warn('Referenced one-time prekey is no longer available locally; falling back to a 3-DH X3DH handshake.');
    }
  }
  const identity = await ensureDeviceIdentity();
  const agreement = responderAgreement(header, {
    identitySecretKey: fromBase64(identity.privateKey),
    signedPrekeySecretKey: fromBase64(signedPrekey.privateKey),
    oneTimePrekeySecretKey,
  });
  return createResponderState({
    sharedSecret: agreement.sharedSecret,
    signedPrekey,
    ownIdentityPublicKey: identity.publicKey,
    peerIdentityPublicKey: header.identityPublicKey,
  });
}
