// Prekey material of this device (signing key, signed prekeys, one-time prekeys).

/** The private prekey material carried inside a key backup. */
export interface RatchetIdentityExport {
  signingPublicKey: string;
  signingPrivateKey: string;
  signedPrekeyPublicKey: string;
  signedPrekeyPrivateKey: string;
  signedPrekeyCreatedAt: string;
  oneTimePrekeys: { publicKey: string; privateKey: string }[];
}
