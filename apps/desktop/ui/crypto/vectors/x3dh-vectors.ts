// x3dh.json: bundle checks, both sides' DH values and secret, the initial header, the tie-break order.
import { concatBytes } from '../encoding';
import type { InitialHeader } from '../ratchet';
import { serializeInitialHeader } from '../ratchet-format';
import { sodium } from '../sodium';
import {
  bundleFromWire,
  initiatorAgreement,
  isOwnIdentityLower,
  responderAgreement,
  verifyBundleSignature,
} from '../x3dh';
import {
  b64,
  type Ed25519Pair,
  expectEd25519Pair,
  expectError,
  expectSame,
  expectText,
  expectTrue,
  expectX25519Pair,
  type VectorCase,
  withDraws,
  type X25519Pair,
} from './expect';

export interface X3dhCase {
  name: string;
  dh_count: number;
  initiator: { device_id: string; identity: X25519Pair; ephemeral: X25519Pair };
  responder: {
    device_id: string;
    identity: X25519Pair;
    signing: Ed25519Pair;
    signed_prekey: X25519Pair;
    one_time_prekey: X25519Pair | null;
  };
  signed_prekey_signature: string;
  signature_message: string;
  bundle_wire: Record<string, unknown>;
  initiator_dh: Record<string, string>;
  responder_dh: Record<string, string>;
  ikm: string;
  sk: string;
  initial_header: InitialHeader;
  initial_header_json: string;
  lower_identity: 'initiator' | 'responder';
  initial_header_json_if_bundle_omits_one_time_prekey?: string;
  responder_sk_if_one_time_prekey_missing?: string;
}

interface BundleCheck {
  name: string;
  bundle_wire: Record<string, unknown>;
  expected_error: string | null;
  other_signing_keypair?: Ed25519Pair;
}

const DH_NAMES = ['dh1', 'dh2', 'dh3', 'dh4'];

function expectDhValues(what: string, actual: Uint8Array[], expected: Record<string, string>, count: number): void {
  expectSame(`${what} DH count`, actual.length, count);
  DH_NAMES.slice(0, count).forEach((name, i) => expectSame(`${what} ${name}`, actual[i], expected[name]));
  expectSame(`${what} DH names`, Object.keys(expected).length, count);
}

function runInitiator(c: X3dhCase, wire: Record<string, unknown>) {
  const bundle = bundleFromWire(wire);
  verifyBundleSignature(bundle);
  const { result, drawn } = withDraws([b64(c.initiator.ephemeral.secretKey)], () =>
    initiatorAgreement(bundle, {
      publicKey: c.initiator.identity.publicKey,
      privateKey: c.initiator.identity.secretKey,
    }),
  );
  expectSame('random draws of the initiator', drawn.length, 1);
  return result;
}

function checkKeys(c: X3dhCase): void {
  expectX25519Pair('initiator identity', c.initiator.identity);
  expectX25519Pair('initiator ephemeral', c.initiator.ephemeral);
  expectX25519Pair('responder identity', c.responder.identity);
  expectX25519Pair('responder signed prekey', c.responder.signed_prekey);
  if (c.responder.one_time_prekey) expectX25519Pair('responder one-time prekey', c.responder.one_time_prekey);
  expectEd25519Pair('responder signing key', c.responder.signing);
  expectSame('signature message', c.signature_message, c.responder.signed_prekey.publicKey);
  expectSame(
    'signed prekey signature',
    sodium().crypto_sign_detached(b64(c.signature_message), b64(c.responder.signing.secretKey)),
    c.signed_prekey_signature,
  );
}

function checkResponder(c: X3dhCase, withOneTimePrekey: boolean) {
  return responderAgreement(JSON.parse(c.initial_header_json) as InitialHeader, {
    identitySecretKey: b64(c.responder.identity.secretKey),
    signedPrekeySecretKey: b64(c.responder.signed_prekey.secretKey),
    oneTimePrekeySecretKey:
      withOneTimePrekey && c.responder.one_time_prekey ? b64(c.responder.one_time_prekey.secretKey) : null,
  });
}

function caseChecks(c: X3dhCase): VectorCase[] {
  const checks: VectorCase[] = [
    { name: `${c.name} keys and signature`, run: () => checkKeys(c) },
    {
      name: `${c.name} initiator`,
      run: () => {
        const agreement = runInitiator(c, c.bundle_wire);
        expectDhValues('initiator', agreement.dhOutputs, c.initiator_dh, c.dh_count);
        expectSame('ikm', concatBytes(...agreement.dhOutputs), c.ikm);
        expectSame('sk', agreement.sharedSecret, c.sk);
        expectSame('initial header', agreement.initialHeader, c.initial_header);
        expectText('initial header object order', JSON.stringify(c.initial_header), c.initial_header_json);
        expectText('initial header JSON', serializeInitialHeader(agreement.initialHeader), c.initial_header_json);
      },
    },
    {
      name: `${c.name} responder`,
      run: () => {
        const agreement = checkResponder(c, true);
        expectDhValues('responder', agreement.dhOutputs, c.responder_dh, c.dh_count);
        expectSame('sk', agreement.sharedSecret, c.sk);
      },
    },
    {
      name: `${c.name} lower identity`,
      run: () => {
        const initiatorLower = isOwnIdentityLower(c.initiator.identity.publicKey, c.responder.identity.publicKey);
        expectSame('lower side', initiatorLower ? 'initiator' : 'responder', c.lower_identity);
        expectSame(
          'responder view',
          isOwnIdentityLower(c.responder.identity.publicKey, c.initiator.identity.publicKey),
          !initiatorLower,
        );
      },
    },
  ];
  const omitted = c.initial_header_json_if_bundle_omits_one_time_prekey;
  if (omitted !== undefined) {
    checks.push({
      name: `${c.name} bundle omitting the one-time prekey`,
      run: () => {
        const wire = { ...c.bundle_wire };
        delete wire.one_time_prekey_public_key;
        const agreement = runInitiator(c, wire);
        expectText('initial header JSON', serializeInitialHeader(agreement.initialHeader), omitted);
        expectSame('sk', agreement.sharedSecret, c.sk);
      },
    });
  }
  const missingSk = c.responder_sk_if_one_time_prekey_missing;
  if (missingSk !== undefined) {
    checks.push({
      name: `${c.name} responder without the one-time prekey`,
      run: () => {
        const agreement = checkResponder(c, false);
        expectSame('DH count', agreement.dhOutputs.length, 3);
        expectSame('3-DH sk', agreement.sharedSecret, missingSk);
        expectTrue('3-DH sk differs from the 4-DH sk', missingSk !== c.sk);
      },
    });
  }
  return checks;
}

function bundleCheck(check: BundleCheck): VectorCase {
  return {
    name: `bundle_checks ${check.name}`,
    run: () => {
      const bundle = bundleFromWire(check.bundle_wire);
      if (check.other_signing_keypair) {
        expectEd25519Pair('other signing key', check.other_signing_keypair);
        expectSame(
          'signature by the other key',
          sodium().crypto_sign_detached(b64(bundle.signedPrekeyPublicKey), b64(check.other_signing_keypair.secretKey)),
          bundle.signedPrekeySignature,
        );
      }
      if (check.expected_error === null) verifyBundleSignature(bundle);
      else expectError('bundle check', () => verifyBundleSignature(bundle), check.expected_error);
    },
  };
}

export function x3dhCases(data: { cases: X3dhCase[]; bundle_checks?: BundleCheck[] }): VectorCase[] {
  return [...data.cases.flatMap(caseChecks), ...(data.bundle_checks ?? []).map(bundleCheck)];
}
