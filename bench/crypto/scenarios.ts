// The client's per-message cryptography as timed scenarios, run the same way under Node and inside
// the real web engine. Each scenario names the native benchmark (bench_crypto_native) doing the same
// work, so the runner can print the ratio. Numbers are printed, never asserted.
import { boxText } from '../../apps/desktop/ui/crypto/boxes';
import { KEY_BACKUP_MEMLIMIT, KEY_BACKUP_OPSLIMIT } from '../../apps/desktop/ui/crypto/constants';
import { fromBase64, toBase64, utf8Encode } from '../../apps/desktop/ui/crypto/encoding';
import { argon2idHasher } from '../../apps/desktop/ui/crypto/key-backup-format';
import { pickleRatchetState } from '../../apps/desktop/ui/crypto/pickle';
import {
  createInitiatorState,
  ratchetDecrypt,
  ratchetEncrypt,
  type RatchetMessage,
  type RatchetState,
} from '../../apps/desktop/ui/crypto/ratchet';
import { serializeRatchetHeader, serializeRatchetState } from '../../apps/desktop/ui/crypto/ratchet-format';
import { generateBoxKeyPair, generateSigningKeyPair, randomBytes } from '../../apps/desktop/ui/crypto/random';
import { ensureCryptoLibrary, sodium } from '../../apps/desktop/ui/crypto/sodium';
import { newKeyPair, newSessionPair, type TestKeys } from '../../apps/desktop/ui/crypto/testing/sessions';
import {
  bundleFromWire,
  initiatorAgreement,
  type PrekeyBundle,
  verifyBundleSignature,
} from '../../apps/desktop/ui/crypto/x3dh';

export interface ScenarioResult {
  name: string;
  /** The native benchmark doing the same work. */
  native: string;
  /** Mean time of one run of the scenario, in microseconds. */
  micros: number;
  runs: number;
}

const TEXT = 'A typical chat line of about sixty bytes, with a little emoji';
const FAN_OUT_SIZES = [10, 50, 200];

/** Times `action` repeatedly for about `budgetMs` (at least `minRuns` times) after one warm-up. */
function measure(budgetMs: number, minRuns: number, action: () => void): { micros: number; runs: number } {
  action();
  let runs = 0;
  const start = performance.now();
  while (runs < minRuns || performance.now() - start < budgetMs) {
    action();
    runs += 1;
  }
  return { micros: ((performance.now() - start) * 1000) / runs, runs };
}

/** Like `measure`, but only the part `timed` returns from each run counts. */
function measureParts(budgetMs: number, minRuns: number, run: () => number): { micros: number; runs: number } {
  run();
  let runs = 0;
  let spent = 0;
  const start = performance.now();
  while (runs < minRuns || performance.now() - start < budgetMs) {
    spent += run();
    runs += 1;
  }
  return { micros: (spent * 1000) / runs, runs };
}

/** An established session pair: Alice has sent and Bob has read and answered. */
function establishedPair() {
  const pair = newSessionPair();
  const first = ratchetEncrypt(pair.alice, 'hello');
  const bob = ratchetDecrypt(pair.bob, first.message)!.state;
  const reply = ratchetEncrypt(bob, 'hi');
  const alice = ratchetDecrypt(first.state, reply.message)!.state;
  return { alice, bob: reply.state };
}

/** Everything one established send to one device costs: ratchet, header, stored state, backup pickle. */
function sendOnSession(state: RatchetState, identitySecret: Uint8Array): RatchetState {
  const { state: next, message } = ratchetEncrypt(state, TEXT);
  serializeRatchetHeader(message);
  serializeRatchetState(next);
  pickleRatchetState(next, identitySecret);
  return next;
}

function signedBundle(): PrekeyBundle {
  const identity = newKeyPair();
  const signedPrekey = generateBoxKeyPair();
  const signing = generateSigningKeyPair();
  return bundleFromWire({
    device_id: 'peer',
    identity_public_key: identity.publicKey,
    identity_signing_public_key: toBase64(signing.publicKey),
    signed_prekey_public_key: toBase64(signedPrekey.publicKey),
    signed_prekey_signature: toBase64(sodium().crypto_sign_detached(signedPrekey.publicKey, signing.secretKey)),
    one_time_prekey_public_key: null,
  });
}

/** Bundle check, X3DH, the initiator state and the first send to one device. */
function coldSend(bundle: PrekeyBundle, own: TestKeys, identitySecret: Uint8Array): void {
  verifyBundleSignature(bundle);
  const agreement = initiatorAgreement(bundle, own);
  const state = createInitiatorState({
    sharedSecret: agreement.sharedSecret,
    peerSignedPrekey: bundle.signedPrekeyPublicKey,
    ownIdentityPublicKey: own.publicKey,
    peerIdentityPublicKey: bundle.identityPublicKey,
    initialHeader: agreement.initialHeader,
  });
  sendOnSession(state, identitySecret);
}

export interface Scenario {
  name: string;
  native: string;
  /** Sets the scenario up and times it. */
  run: () => ScenarioResult;
}

function scenario(name: string, native: string, timed: () => { micros: number; runs: number }): Scenario {
  return { name, native, run: () => ({ name, native, ...timed() }) };
}

/** The scenarios in order; `quick` shortens every time budget (for a smoke run). */
export async function cryptoScenarios(options: { quick?: boolean } = {}): Promise<Scenario[]> {
  await ensureCryptoLibrary();
  const budget = options.quick ? 150 : 1500;
  const own = newKeyPair();
  const ownSecret = fromBase64(own.privateKey);

  const encrypt = scenario('ratchet encrypt, one message', 'BM_RatchetEncrypt', () => {
    let { alice } = establishedPair();
    return measure(budget, 50, () => {
      alice = ratchetEncrypt(alice, TEXT).state;
    });
  });

  const decrypt = scenario('ratchet decrypt, one message', 'BM_RatchetDecrypt', () => {
    let { alice, bob } = establishedPair();
    return measureParts(budget, 50, () => {
      const sent = ratchetEncrypt(alice, TEXT);
      alice = sent.state;
      const start = performance.now();
      bob = ratchetDecrypt(bob, sent.message)!.state;
      return performance.now() - start;
    });
  });

  const dhStep = scenario('DH ratchet step (first message of a new chain)', 'BM_DhRatchetStep', () => {
    let { alice, bob } = establishedPair();
    let aliceSpeaks = true;
    return measureParts(budget, 20, () => {
      const sent: { state: RatchetState; message: RatchetMessage } = ratchetEncrypt(aliceSpeaks ? alice : bob, TEXT);
      const start = performance.now();
      const read = ratchetDecrypt(aliceSpeaks ? bob : alice, sent.message)!.state;
      const spent = performance.now() - start;
      if (aliceSpeaks) [alice, bob] = [sent.state, read];
      else [bob, alice] = [sent.state, read];
      aliceSpeaks = !aliceSpeaks;
      return spent;
    });
  });

  const established = FAN_OUT_SIZES.map((size) =>
    scenario(`fan-out to ${size} devices, sessions established`, `BM_FanOutEstablished/${size}`, () => {
      const sessions = Array.from({ length: size }, () => establishedPair().alice);
      return measure(budget, 5, () => {
        for (let i = 0; i < sessions.length; i += 1) sessions[i] = sendOnSession(sessions[i], ownSecret);
        boxText(TEXT, own.publicKey, own.privateKey);
      });
    }),
  );

  const cold = FAN_OUT_SIZES.map((size) =>
    scenario(`fan-out to ${size} devices, cold (X3DH each)`, `BM_FanOutCold/${size}`, () => {
      const bundles = Array.from({ length: size }, signedBundle);
      return measure(budget, 2, () => {
        for (const bundle of bundles) coldSend(bundle, own, ownSecret);
      });
    }),
  );

  const argon2id = scenario('key-backup Argon2id derivation (moderate)', 'BM_KeyBackupArgon2id', () => {
    const salt = randomBytes(16);
    const passphrase = utf8Encode('correct horse battery staple');
    return measure(0, options.quick ? 1 : 2, () => {
      sodium().memzero(argon2idHasher(passphrase, salt, KEY_BACKUP_OPSLIMIT, KEY_BACKUP_MEMLIMIT));
    });
  });

  return [encrypt, decrypt, dhStep, ...established, ...cold, argon2id];
}
