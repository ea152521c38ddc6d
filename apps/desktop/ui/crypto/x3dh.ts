// X3DH key agreement as pure functions: the prekey bundle, its signature check, the shared secret
// for both sides, the initial header, and the byte-order rule of the mutual-initiation tie-break.
import { KEY_BYTES, LABEL_X3DH, SIGNATURE_BYTES } from './constants';
import { compareBytes, concatBytes, fromBase64, toBase64, utf8Encode } from './encoding';
import { RatchetVerificationError } from './errors';
import { hkdf, ZERO_SALT } from './hkdf';
import { x25519 } from './library-memory';
import type { InitialHeader } from './ratchet';
import { generateBoxKeyPair } from './random';
import { sodium } from './sodium';

export interface PrekeyBundle {
  deviceId: string;
  identityPublicKey: string;
  identitySigningPublicKey: string;
  signedPrekeyPublicKey: string;
  signedPrekeySignature: string;
  oneTimePrekeyId?: string | null;
  /** null or absent when the server had no one-time prekey left. */
  oneTimePrekeyPublicKey?: string | null;
}

/** Maps the server's bundle to its in-memory form, keeping an absent one-time key absent. */
export function bundleFromWire(wire: Record<string, unknown>): PrekeyBundle {
  const bundle: PrekeyBundle = {
    deviceId: wire.device_id as string,
    identityPublicKey: wire.identity_public_key as string,
    identitySigningPublicKey: wire.identity_signing_public_key as string,
    signedPrekeyPublicKey: wire.signed_prekey_public_key as string,
    signedPrekeySignature: wire.signed_prekey_signature as string,
    oneTimePrekeyId: (wire.one_time_prekey_id ?? null) as string | null,
  };
  if (wire.one_time_prekey_public_key !== undefined) {
    bundle.oneTimePrekeyPublicKey = wire.one_time_prekey_public_key as string | null;
  }
  return bundle;
}

/**
 * Checks the signed prekey's signature. A malformed base64 value propagates as a decoding error;
 * a signature that does not verify (including one of the wrong size) raises
 * `RatchetVerificationError`.
 */
export function verifyBundleSignature(bundle: PrekeyBundle): void {
  const signature = fromBase64(bundle.signedPrekeySignature);
  const message = fromBase64(bundle.signedPrekeyPublicKey);
  const signingKey = fromBase64(bundle.identitySigningPublicKey);
  if (signature.length !== SIGNATURE_BYTES || message.length !== KEY_BYTES || signingKey.length !== KEY_BYTES) {
    throw new RatchetVerificationError();
  }
  if (!sodium().crypto_sign_verify_detached(signature, message, signingKey)) {
    throw new RatchetVerificationError();
  }
}

/** SK = HKDF(salt 32 zero bytes, DH1 ‖ DH2 ‖ DH3 [‖ DH4], "TesmoraX3DH", 32). */
export function deriveX3dhSecret(dh1: Uint8Array, dh2: Uint8Array, dh3: Uint8Array, dh4?: Uint8Array): Uint8Array {
  const ikm = dh4 ? concatBytes(dh1, dh2, dh3, dh4) : concatBytes(dh1, dh2, dh3);
  return hkdf(ZERO_SALT, ikm, utf8Encode(LABEL_X3DH), KEY_BYTES);
}

export interface Agreement {
  sharedSecret: Uint8Array;
  /** DH1..DH3, and DH4 when a one-time prekey took part. */
  dhOutputs: Uint8Array[];
}

export interface InitiatorAgreement extends Agreement {
  initialHeader: InitialHeader;
}

function bundleHasOneTimePrekey(bundle: PrekeyBundle): bundle is PrekeyBundle & { oneTimePrekeyPublicKey: string } {
  return typeof bundle.oneTimePrekeyPublicKey === 'string' && bundle.oneTimePrekeyPublicKey !== '';
}

/**
 * The initiator's side, for a bundle whose signature was checked: draws the ephemeral pair and
 * returns the secret and the initial header. The ephemeral secret is not kept.
 */
export function initiatorAgreement(
  bundle: PrekeyBundle,
  identity: { publicKey: string; privateKey: string },
): InitiatorAgreement {
  const identitySecret = fromBase64(identity.privateKey);
  const peerIdentity = fromBase64(bundle.identityPublicKey);
  const peerSignedPrekey = fromBase64(bundle.signedPrekeyPublicKey);
  const ephemeral = generateBoxKeyPair();
  const dhOutputs = [
    x25519(identitySecret, peerSignedPrekey),
    x25519(ephemeral.secretKey, peerIdentity),
    x25519(ephemeral.secretKey, peerSignedPrekey),
  ];
  if (bundleHasOneTimePrekey(bundle)) {
    dhOutputs.push(x25519(ephemeral.secretKey, fromBase64(bundle.oneTimePrekeyPublicKey)));
  }
  const initialHeader: InitialHeader = {
    identityPublicKey: identity.publicKey,
    ephemeralPublicKey: toBase64(ephemeral.publicKey),
    usedOneTimePrekeyPublicKey: bundle.oneTimePrekeyPublicKey,
    usedSignedPrekeyPublicKey: bundle.signedPrekeyPublicKey,
  };
  // A bundle that left the one-time key out yields a header that leaves it out too.
  if (initialHeader.usedOneTimePrekeyPublicKey === undefined) delete initialHeader.usedOneTimePrekeyPublicKey;
  const [dh1, dh2, dh3, dh4] = dhOutputs;
  return { sharedSecret: deriveX3dhSecret(dh1, dh2, dh3, dh4), dhOutputs, initialHeader };
}

export interface ResponderKeys {
  identitySecretKey: Uint8Array;
  signedPrekeySecretKey: Uint8Array;
  /** The named one-time prekey's secret, or null when it is not held (3-DH fallback). */
  oneTimePrekeySecretKey: Uint8Array | null;
}

/** The responder's side of the agreement, from the initiator's header and this device's keys. */
export function responderAgreement(header: InitialHeader, keys: ResponderKeys): Agreement {
  const peerIdentity = fromBase64(header.identityPublicKey);
  const peerEphemeral = fromBase64(header.ephemeralPublicKey);
  const dhOutputs = [
    x25519(keys.signedPrekeySecretKey, peerIdentity),
    x25519(keys.identitySecretKey, peerEphemeral),
    x25519(keys.signedPrekeySecretKey, peerEphemeral),
  ];
  if (keys.oneTimePrekeySecretKey) dhOutputs.push(x25519(keys.oneTimePrekeySecretKey, peerEphemeral));
  const [dh1, dh2, dh3, dh4] = dhOutputs;
  return { sharedSecret: deriveX3dhSecret(dh1, dh2, dh3, dh4), dhOutputs };
}

/** Tie-break rule: is this device's identity key the lower one in raw byte order (ties count)? */
export function isOwnIdentityLower(ownIdentityPublicKey: string, peerIdentityPublicKey: string): boolean {
  return compareBytes(fromBase64(ownIdentityPublicKey), fromBase64(peerIdentityPublicKey)) <= 0;
}
