// The client's per-message cryptography as scenarios run the same way under Node and inside the real
// web engine. Each scenario prepares its inputs (untimed), then does its work in one timed call, so
// the runner can take the CPU time of the thread around that call. Each names the native benchmark
// (bench_crypto_native) doing the same work, and the ratio the client aims at, if any. Numbers are
// printed, never asserted.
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

export interface ScenarioInfo {
  name: string;
  /** The native benchmark doing the same work. */
  native: string;
  /** The highest ratio to native the client aims at, when it has one. */
  goal: number | null;
}

export interface Scenario extends ScenarioInfo {
  /** Prepares the inputs of one timed call (untimed) and answers how many operations it holds. */
  setup(): number;
  /** The timed call: the operations prepared last. */
  run(): void;
}

const TEXT = 'A typical chat line of about sixty bytes, with a little emoji';
const FAN_OUT_SIZES = [10, 50, 200];
/** Keys kept for skipped messages in the skipped-key scenario: one message of the chain arrives late. */
const SKIPPED = 10;

/** An established session pair: Alice has sent and Bob has read and answered. */
function establishedPair() {
  const pair = newSessionPair();
  const first = ratchetEncrypt(pair.alice, 'hello');
  const bob = ratchetDecrypt(pair.bob, first.message)!.state;
  const reply = ratchetEncrypt(bob, 'hi');
  const alice = ratchetDecrypt(first.state, reply.message)!.state;
  return { alice, bob: reply.state };
}

function decryptOrFail(state: RatchetState, message: RatchetMessage): RatchetState {
  const result = ratchetDecrypt(state, message);
  if (!result || result.plaintext !== TEXT) throw new Error('the benchmark message did not decrypt');
  return result.state;
}

/** Everything one established send to one device costs: ratchet, header, stored state, backup pickle. */
function sendOnSessionFully(state: RatchetState, identitySecret: Uint8Array): RatchetState {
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
  sendOnSessionFully(state, identitySecret);
}

/** A scenario that repeats one action `count` times per timed call. */
function repeated(info: ScenarioInfo, count: number, action: () => void): Scenario {
  return {
    ...info,
    setup: () => count,
    run: () => {
      for (let i = 0; i < count; i += 1) action();
    },
  };
}

/** Bob reads, in order, messages Alice sent on one chain (the first of them opened it, untimed). */
function decryptInOrder(count: number): Scenario {
  let { alice, bob } = establishedPair();
  let messages: RatchetMessage[] = [];
  return {
    name: 'ratchet decrypt, in order',
    native: 'BM_RatchetDecrypt',
    goal: 3,
    setup: () => {
      const opening = ratchetEncrypt(alice, TEXT);
      bob = decryptOrFail(bob, opening.message);
      alice = opening.state;
      messages = [];
      for (let i = 0; i < count; i += 1) {
        const sent = ratchetEncrypt(alice, TEXT);
        alice = sent.state;
        messages.push(sent.message);
      }
      return count;
    },
    run: () => {
      for (const message of messages) bob = decryptOrFail(bob, message);
    },
  };
}

/**
 * Late messages read with the keys kept for them: Bob read the message after `SKIPPED` others
 * first. Decryption never changes its input, so each call reads one of them from that same state.
 */
function decryptSkipped(count: number): Scenario {
  const { alice, bob } = establishedPair();
  let sender = alice;
  const late: RatchetMessage[] = [];
  for (let i = 0; i <= SKIPPED; i += 1) {
    const sent = ratchetEncrypt(sender, TEXT);
    sender = sent.state;
    late.push(sent.message);
  }
  const holder = decryptOrFail(bob, late.pop()!);
  let next = 0;
  return repeated(
    {
      name: `ratchet decrypt, with a kept key (${SKIPPED} kept)`,
      native: 'BM_RatchetDecryptSkipped',
      goal: 3,
    },
    count,
    () => {
      const result = ratchetDecrypt(holder, late[next]);
      if (!result?.viaSkippedKey) throw new Error('the late message did not decrypt');
      next = (next + 1) % SKIPPED;
    },
  );
}

/** The first message of each new chain, the two sides taking turns: every read is a DH ratchet step. */
function dhStep(count: number): Scenario {
  let { alice, bob } = establishedPair();
  let reads: { state: RatchetState; message: RatchetMessage }[] = [];
  return {
    name: 'DH ratchet step (first message of a new chain)',
    native: 'BM_DhRatchetStep',
    goal: 3,
    setup: () => {
      reads = [];
      for (let i = 0; i < count; i += 1) {
        const sent = ratchetEncrypt(alice, TEXT);
        reads.push({ state: bob, message: sent.message });
        [alice, bob] = [decryptOrFail(bob, sent.message), sent.state];
      }
      return count;
    },
    run: () => {
      for (const { state, message } of reads) {
        if (!ratchetDecrypt(state, message)?.dhRatchetStep) throw new Error('no DH ratchet step');
      }
    },
  };
}

export interface ScenarioOptions {
  /** Shorter calls, for a smoke run. */
  quick?: boolean;
}

/** The scenarios in order. */
export async function cryptoScenarios(options: ScenarioOptions = {}): Promise<Scenario[]> {
  await ensureCryptoLibrary();
  const scale = options.quick ? 0.1 : 1;
  const times = (count: number) => Math.max(1, Math.round(count * scale));
  const own = newKeyPair();
  const ownSecret = fromBase64(own.privateKey);

  let { alice } = establishedPair();
  const encrypt = repeated({ name: 'ratchet encrypt', native: 'BM_RatchetEncrypt', goal: 3 }, times(3000), () => {
    alice = ratchetEncrypt(alice, TEXT).state;
  });

  const fanOut = FAN_OUT_SIZES.flatMap((size) => {
    const sessions = Array.from({ length: size }, () => establishedPair().alice);
    const rounds = times(Math.ceil(2000 / size));
    return [
      repeated(
        {
          name: `fan-out to ${size} devices: ratchet only`,
          native: `BM_FanOutEstablished/${size}`,
          goal: null,
        },
        rounds,
        () => {
          for (let i = 0; i < sessions.length; i += 1) sessions[i] = ratchetEncrypt(sessions[i], TEXT).state;
          boxText(TEXT, own.publicKey, own.privateKey);
        },
      ),
      repeated(
        {
          name: `fan-out to ${size} devices: + header, stored state, backup`,
          native: `BM_FanOutEstablishedFull/${size}`,
          goal: null,
        },
        rounds,
        () => {
          for (let i = 0; i < sessions.length; i += 1) sessions[i] = sendOnSessionFully(sessions[i], ownSecret);
          boxText(TEXT, own.publicKey, own.privateKey);
        },
      ),
    ];
  });

  const cold = FAN_OUT_SIZES.map((size) => {
    const bundles = Array.from({ length: size }, signedBundle);
    return repeated(
      {
        name: `fan-out to ${size} devices, cold (X3DH each)`,
        native: `BM_FanOutCold/${size}`,
        goal: null,
      },
      Math.max(1, Math.round(40 / size)),
      () => {
        for (const bundle of bundles) coldSend(bundle, own, ownSecret);
      },
    );
  });

  const salt = randomBytes(16);
  const passphrase = utf8Encode('correct horse battery staple');
  const argon2id = repeated(
    {
      name: 'key-backup Argon2id derivation (moderate)',
      native: 'BM_KeyBackupArgon2id',
      goal: null,
    },
    1,
    () => {
      sodium().memzero(argon2idHasher(passphrase, salt, KEY_BACKUP_OPSLIMIT, KEY_BACKUP_MEMLIMIT));
    },
  );

  return [
    encrypt,
    decryptInOrder(times(1000)),
    decryptSkipped(times(3000)),
    dhStep(times(200)),
    ...fanOut,
    ...cold,
    argon2id,
  ];
}
