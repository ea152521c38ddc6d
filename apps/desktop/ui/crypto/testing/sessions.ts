// Two devices' fresh ratchet sessions made with the pure functions, for tests that need a session
// without a server.
import { fromBase64, toBase64 } from '../encoding';
import { createInitiatorState, createResponderState, type RatchetState } from '../ratchet';
import { generateBoxKeyPair, generateSigningKeyPair } from '../random';
import { sodium } from '../sodium';
import { bundleFromWire, initiatorAgreement, responderAgreement } from '../x3dh';

export interface TestKeys {
  publicKey: string;
  privateKey: string;
}

export function newKeyPair(): TestKeys {
  const pair = generateBoxKeyPair();
  return { publicKey: toBase64(pair.publicKey), privateKey: toBase64(pair.secretKey) };
}

export interface SessionPair {
  alice: RatchetState;
  /** Bob's responder state, still without chains: it comes to life with Alice's first message. */
  bob: RatchetState;
  aliceIdentity: TestKeys;
  bobIdentity: TestKeys;
  bobSignedPrekey: TestKeys;
}

/** Alice starts a session to Bob from a bundle of Bob's (3-DH, no one-time prekey). */
export function newSessionPair(identities: { alice?: TestKeys; bob?: TestKeys } = {}): SessionPair {
  const aliceIdentity = identities.alice ?? newKeyPair();
  const bobIdentity = identities.bob ?? newKeyPair();
  const bobSignedPrekey = newKeyPair();
  const signing = generateSigningKeyPair();
  const signature = sodium().crypto_sign_detached(fromBase64(bobSignedPrekey.publicKey), signing.secretKey);
  const bundle = bundleFromWire({
    device_id: 'bob-device',
    identity_public_key: bobIdentity.publicKey,
    identity_signing_public_key: toBase64(signing.publicKey),
    signed_prekey_public_key: bobSignedPrekey.publicKey,
    signed_prekey_signature: toBase64(signature),
    one_time_prekey_public_key: null,
  });
  const agreement = initiatorAgreement(bundle, aliceIdentity);
  const alice = createInitiatorState({
    sharedSecret: agreement.sharedSecret,
    peerSignedPrekey: bobSignedPrekey.publicKey,
    ownIdentityPublicKey: aliceIdentity.publicKey,
    peerIdentityPublicKey: bobIdentity.publicKey,
    initialHeader: agreement.initialHeader,
  });
  const bobAgreement = responderAgreement(agreement.initialHeader, {
    identitySecretKey: fromBase64(bobIdentity.privateKey),
    signedPrekeySecretKey: fromBase64(bobSignedPrekey.privateKey),
    oneTimePrekeySecretKey: null,
  });
  const bob = createResponderState({
    sharedSecret: bobAgreement.sharedSecret,
    signedPrekey: bobSignedPrekey,
    ownIdentityPublicKey: bobIdentity.publicKey,
    peerIdentityPublicKey: aliceIdentity.publicKey,
  });
  return { alice, bob, aliceIdentity, bobIdentity, bobSignedPrekey };
}
