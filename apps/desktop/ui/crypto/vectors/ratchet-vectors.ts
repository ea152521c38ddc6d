// ratchet.json: building blocks, whole transcripts replayed with their random draws, the skip
// limit, and malformed messages.
import { LABEL_RATCHET_ROOT, MAX_SKIPPED_MESSAGE_KEYS } from '../constants';
import { toBase64, utf8Encode } from '../encoding';
import {
  associatedData,
  createInitiatorState,
  createResponderState,
  type DecryptResult,
  type InitialHeader,
  kdfCk,
  kdfRk,
  ratchetDecrypt,
  ratchetEncrypt,
  type RatchetMessage,
  type RatchetState,
  sortKeys,
} from '../ratchet';
import {
  parseRatchetMessage,
  parseStoredRatchetState,
  serializeRatchetHeader,
  serializeRatchetState,
} from '../ratchet-format';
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
  expectError,
  expectSame,
  expectText,
  expectTrue,
  expectX25519Pair,
  type VectorCase,
  VectorMismatch,
  withDraws,
  type X25519Pair,
} from './expect';
import type { X3dhCase } from './x3dh-vectors';

/** A message exactly as the vector files write it: the wire fields of a ratchet message. */
type MessageFields = RatchetMessage;

interface TranscriptMessage extends MessageFields {
  index: number;
  sender: string;
  ratchet_header_json: string;
  plaintext: string;
  message_key: string;
  associated_data: string;
}

type Draw = ({ kind: 'x25519_keypair' } & X25519Pair) | { kind: 'nonce'; bytes: string };

interface ExpectedDecrypt {
  ok: boolean;
  error: string | null;
  plaintext?: string | null;
  via_skipped_key?: boolean;
  consumed_slot?: { dhPublicKey: string; messageNumber: number } | null;
  dh_ratchet_step?: boolean;
}

interface Step {
  step: number;
  actor: string;
  op: 'encrypt' | 'decrypt';
  state_after_json: string;
  // encrypt
  text?: string;
  nonce?: string;
  produces_message?: number;
  expected_message?: MessageFields;
  ratchet_header_json?: string;
  // decrypt
  message?: number;
  delivered_ratchet_header_json?: string;
  delivered_ciphertext?: string;
  delivered_nonce?: string;
  bootstrap_responder?: boolean;
  responder_state_before_json?: string;
  keypairs_drawn?: (X25519Pair & { kind: string })[];
  expected?: ExpectedDecrypt;
  state_unchanged?: boolean;
}

interface Transcript {
  name: string;
  x3dh: X3dhCase;
  injected: Record<string, { x3dh_ephemeral?: X25519Pair; initial_dhs?: X25519Pair; draw_sequence: Draw[] }>;
  initiator_state_json: string;
  responder_bootstrap_state_json: string;
  messages: TranscriptMessage[];
  steps: Step[];
}

interface SkipLimitCase {
  name: string;
  receiver_state_before_json: string;
  message: MessageFields;
  ratchet_header_json: string;
  injected_keypairs: X25519Pair[];
  keypairs_drawn_before_outcome: number;
  expected: {
    ok: boolean;
    error: string | null;
    plaintext?: string;
    skipped_keys_count?: number;
    first_skipped_key?: string;
    last_skipped_key?: string;
    recvCount?: number;
    previousChainLength?: number;
    state_after_json_sha256?: string;
    state_after_json_length?: number;
    state_unchanged?: boolean;
  };
}

interface MiscCase {
  name: string;
  op: 'encrypt' | 'decrypt';
  state_json: string;
  text?: string;
  message?: MessageFields;
  ratchet_header_json?: string;
  expected: {
    ok: boolean;
    error: string | null;
    message?: string;
    plaintext?: string;
    state_after_json?: string;
    state_unchanged?: boolean;
    keypairs_drawn?: number;
  };
}

interface RatchetFile {
  constants?: { max_skip: number; root_kdf_info: string; state_fields_in_order: string[] };
  kdf_rk?: { name: string; rk: string; dh_output: string; root_key: string; chain_key: string }[];
  kdf_ck?: { name: string; ck: string; message_key: string; next_chain_key: string }[];
  ad?: { name: string; ad_low: string; ad_high: string; dh: string; pn: number; n: number; ad: string }[];
  sort?: { name: string; a: string; b: string; low: string; high: string; a_is_low: boolean }[];
  transcripts?: Transcript[];
  skip_limit?: SkipLimitCase[];
  misc?: MiscCase[];
}

function parseState(what: string, text: string): RatchetState {
  const state = parseStoredRatchetState(text);
  if (!state) throw new VectorMismatch(`${what}: not an acceptable ratchet state`);
  expectText(`${what} round trip`, serializeRatchetState(state), text);
  return state;
}

/** Rebuilds a message the way a receiver does: from the header text plus ciphertext and nonce. */
function deliveredMessage(headerJson: string, ciphertext: string, nonce: string): RatchetMessage {
  return parseRatchetMessage(headerJson, ciphertext, nonce);
}

function drawBytes(draw: Draw): Uint8Array {
  return draw.kind === 'nonce' ? b64(draw.bytes) : b64(draw.secretKey);
}

function drawLabel(draw: Draw | undefined): string {
  if (!draw) return 'nothing';
  return draw.kind === 'nonce' ? `nonce ${draw.bytes}` : `key pair ${draw.publicKey}`;
}

function keyPairDraw(pair: X25519Pair): { kind: Draw['kind']; bytes: Uint8Array } {
  return { kind: 'x25519_keypair', bytes: b64(pair.secretKey) };
}

function decryptOrError(
  state: RatchetState,
  message: RatchetMessage,
): { result: DecryptResult | null; error: Error | null } {
  try {
    return { result: ratchetDecrypt(state, message), error: null };
  } catch (error) {
    return { result: null, error: error as Error };
  }
}

function expectDecryptOutcome(
  what: string,
  outcome: ReturnType<typeof decryptOrError>,
  expected: ExpectedDecrypt,
): void {
  if (expected.ok) {
    if (outcome.error) throw new VectorMismatch(`${what}: unexpected ${outcome.error.name}: ${outcome.error.message}`);
    if (!outcome.result) throw new VectorMismatch(`${what}: expected a plaintext, nothing was decrypted`);
    expectSame(`${what} plaintext`, outcome.result.plaintext, expected.plaintext);
    if (expected.via_skipped_key !== undefined)
      expectSame(`${what} via skipped key`, outcome.result.viaSkippedKey, expected.via_skipped_key);
    if (expected.consumed_slot !== undefined)
      expectSame(`${what} consumed slot`, outcome.result.consumedSlot, expected.consumed_slot);
    if (expected.dh_ratchet_step !== undefined)
      expectSame(`${what} DH ratchet step`, outcome.result.dhRatchetStep, expected.dh_ratchet_step);
    return;
  }
  if (expected.error) {
    if (!outcome.error)
      throw new VectorMismatch(
        `${what}: expected ${expected.error}, got ${outcome.result ? 'a plaintext' : 'nothing'}`,
      );
    expectSame(`${what} error`, outcome.error.name, expected.error);
    return;
  }
  if (outcome.error)
    throw new VectorMismatch(`${what}: expected nothing, got ${outcome.error.name}: ${outcome.error.message}`);
  if (outcome.result)
    throw new VectorMismatch(`${what}: expected nothing, decrypted ${JSON.stringify(outcome.result.plaintext)}`);
}

function expectMessage(what: string, message: RatchetMessage, expected: MessageFields): void {
  expectSame(what, message, expected);
  expectTrue(`${what}: "initial" present exactly when expected`, 'initial' in message === 'initial' in expected);
}

/** Replays one transcript: every step is its own case, resynchronised from the file after each. */
function transcriptCases(t: Transcript): VectorCase[] {
  const x = t.x3dh;
  const states = new Map<string, RatchetState>();
  const queues = new Map<string, { draws: Draw[]; next: number }>();
  for (const [actor, injected] of Object.entries(t.injected))
    queues.set(actor, { draws: injected.draw_sequence, next: 0 });
  const initiatorActor = t.messages[0]?.sender ?? 'A';

  /** Runs `action` drawing from the actor's chronological draw list and checks what it took. */
  function drawing<T>(actor: string, declared: { kind: Draw['kind']; bytes: Uint8Array }[], action: () => T): T {
    const queue = queues.get(actor);
    if (!queue) throw new VectorMismatch(`no draw sequence for ${actor}`);
    const start = queue.next;
    queue.next = start + declared.length;
    const upcoming = queue.draws.slice(start);
    const { result, drawn } = withDraws(upcoming.map(drawBytes), action);
    expectSame('number of random draws', drawn.length, declared.length);
    declared.forEach((draw, i) => {
      expectSame(`draw ${i + 1} declared by the step`, draw.bytes, drawn[i]);
      expectTrue(
        `draw ${i + 1} should be a ${draw.kind}, the sequence has a ${drawLabel(upcoming[i])}`,
        upcoming[i]?.kind === draw.kind,
      );
    });
    return result;
  }

  const cases: VectorCase[] = [
    {
      name: `${t.name} draw sequence`,
      run: () => {
        for (const injected of Object.values(t.injected)) {
          for (const draw of injected.draw_sequence)
            if (draw.kind === 'x25519_keypair') expectX25519Pair(draw.label ?? 'draw', draw);
        }
        const a = t.injected[initiatorActor];
        const declared = [a.x3dh_ephemeral, a.initial_dhs].filter((pair): pair is X25519Pair => !!pair);
        declared.forEach((pair, i) =>
          expectSame(`initiator draw ${i + 1}`, drawBytes(a.draw_sequence[i]), pair.secretKey),
        );
      },
    },
    {
      name: `${t.name} initiator state`,
      run: () => {
        const a = t.injected[initiatorActor];
        const declared = [a.x3dh_ephemeral, a.initial_dhs]
          .filter((pair): pair is X25519Pair => !!pair)
          .map(keyPairDraw);
        try {
          const state = drawing(initiatorActor, declared, () => {
            const bundle = bundleFromWire(x.bundle_wire);
            verifyBundleSignature(bundle);
            const agreement = initiatorAgreement(bundle, {
              publicKey: x.initiator.identity.publicKey,
              privateKey: x.initiator.identity.secretKey,
            });
            expectSame('sk', agreement.sharedSecret, x.sk);
            return createInitiatorState({
              sharedSecret: agreement.sharedSecret,
              peerSignedPrekey: bundle.signedPrekeyPublicKey,
              ownIdentityPublicKey: x.initiator.identity.publicKey,
              peerIdentityPublicKey: bundle.identityPublicKey,
              initialHeader: agreement.initialHeader,
            });
          });
          expectText('initiator state', serializeRatchetState(state), t.initiator_state_json);
        } finally {
          states.set(initiatorActor, parseState('initiator_state_json', t.initiator_state_json));
        }
      },
    },
  ];

  for (const step of t.steps) {
    cases.push({
      name: `${t.name} step ${step.step} (${step.actor} ${step.op})`,
      run: () => {
        try {
          if (step.op === 'encrypt') runEncryptStep(step);
          else runDecryptStep(step);
        } finally {
          states.set(step.actor, parseState('state_after_json', step.state_after_json));
        }
      },
    });
  }

  function runEncryptStep(step: Step): void {
    const before = states.get(step.actor);
    if (!before) throw new VectorMismatch(`${step.actor} has no session before an encryption`);
    const { state, message } = drawing(step.actor, [{ kind: 'nonce', bytes: b64(step.nonce ?? '') }], () =>
      ratchetEncrypt(before, step.text ?? ''),
    );
    expectMessage('message', message, step.expected_message as MessageFields);
    expectText('ratchet header JSON', serializeRatchetHeader(message), step.ratchet_header_json ?? '');
    const recorded = t.messages.find((m) => m.index === step.produces_message);
    if (!recorded) throw new VectorMismatch(`message ${step.produces_message} is not listed`);
    const { index: _index, sender, ratchet_header_json, plaintext, message_key, associated_data, ...fields } = recorded;
    expectSame('sender', sender, step.actor);
    expectMessage('listed message', message, fields);
    expectText('listed header JSON', serializeRatchetHeader(message), ratchet_header_json);
    expectSame('plaintext', step.text, plaintext);
    expectSame('message key', kdfCk(b64(before.chainKeySend ?? '')).messageKey, message_key);
    expectSame(
      'associated data',
      associatedData(before.adLow, before.adHigh, message.dh, message.pn, message.n),
      associated_data,
    );
    expectText('state after', serializeRatchetState(state), step.state_after_json);
  }

  function runDecryptStep(step: Step): void {
    let state = states.get(step.actor);
    const message = deliveredMessage(
      step.delivered_ratchet_header_json ?? '',
      step.delivered_ciphertext ?? '',
      step.delivered_nonce ?? '',
    );
    if (step.bootstrap_responder) {
      if (state) throw new VectorMismatch(`${step.actor} already has a session before its bootstrap`);
      if (!message.initial) throw new VectorMismatch('bootstrap message has no initial header');
      state = bootstrapResponder(message.initial);
      expectText('responder bootstrap state', serializeRatchetState(state), t.responder_bootstrap_state_json);
      expectText('responder state before', serializeRatchetState(state), step.responder_state_before_json ?? '');
    }
    if (!state) throw new VectorMismatch(`${step.actor} has no session`);
    const current = state;
    const declared = (step.keypairs_drawn ?? []).map(keyPairDraw);
    const outcome = drawing(step.actor, declared, () => decryptOrError(current, message));
    expectDecryptOutcome('decryption', outcome, step.expected as ExpectedDecrypt);
    const after = outcome.result ? serializeRatchetState(outcome.result.state) : serializeRatchetState(current);
    expectText('state after', after, step.state_after_json);
    if (step.state_unchanged !== undefined) {
      expectSame('state unchanged', after === serializeRatchetState(current), step.state_unchanged);
    }
  }

  function bootstrapResponder(initial: InitialHeader): RatchetState {
    const r = x.responder;
    const oneTime =
      r.one_time_prekey && initial.usedOneTimePrekeyPublicKey === r.one_time_prekey.publicKey
        ? r.one_time_prekey
        : null;
    const agreement = responderAgreement(initial, {
      identitySecretKey: b64(r.identity.secretKey),
      signedPrekeySecretKey: b64(r.signed_prekey.secretKey),
      oneTimePrekeySecretKey: oneTime ? b64(oneTime.secretKey) : null,
    });
    expectTrue(
      'the responder is the lower or higher side as stated',
      isOwnIdentityLower(r.identity.publicKey, initial.identityPublicKey) === (x.lower_identity === 'responder'),
    );
    return createResponderState({
      sharedSecret: agreement.sharedSecret,
      signedPrekey: { publicKey: r.signed_prekey.publicKey, privateKey: r.signed_prekey.secretKey },
      ownIdentityPublicKey: r.identity.publicKey,
      peerIdentityPublicKey: initial.identityPublicKey,
    });
  }

  return cases;
}

function sha256Base64(text: string): string {
  return toBase64(sodium().crypto_hash_sha256(utf8Encode(text)));
}

function skipLimitCase(c: SkipLimitCase): VectorCase {
  return {
    name: `skip_limit ${c.name}`,
    run: () => {
      const before = parseState('receiver state', c.receiver_state_before_json);
      const message = deliveredMessage(c.ratchet_header_json, c.message.ciphertext, c.message.nonce);
      expectMessage('message rebuilt from its header', message, c.message);
      c.injected_keypairs.forEach((pair) => expectX25519Pair(pair.label ?? 'injected', pair));
      const { result: outcome, drawn } = withDraws(
        c.injected_keypairs.map((p) => b64(p.secretKey)),
        () => decryptOrError(before, message),
      );
      expectSame('key pairs drawn before the outcome', drawn.length, c.keypairs_drawn_before_outcome);
      expectDecryptOutcome('decryption', outcome, { ...c.expected, plaintext: c.expected.plaintext });
      const e = c.expected;
      if (!outcome.result) {
        if (e.state_unchanged)
          expectText('state unchanged', serializeRatchetState(before), c.receiver_state_before_json);
        return;
      }
      const state = outcome.result.state;
      const names = Object.keys(state.skippedKeys);
      const text = serializeRatchetState(state);
      if (e.skipped_keys_count !== undefined) expectSame('skipped key count', names.length, e.skipped_keys_count);
      if (e.first_skipped_key !== undefined) expectSame('first skipped key', names[0], e.first_skipped_key);
      if (e.last_skipped_key !== undefined) expectSame('last skipped key', names[names.length - 1], e.last_skipped_key);
      if (e.recvCount !== undefined) expectSame('recvCount', state.recvCount, e.recvCount);
      if (e.previousChainLength !== undefined)
        expectSame('previousChainLength', state.previousChainLength, e.previousChainLength);
      if (e.state_after_json_length !== undefined)
        expectSame('state text length', text.length, e.state_after_json_length);
      if (e.state_after_json_sha256 !== undefined)
        expectSame('state text SHA-256', sha256Base64(text), e.state_after_json_sha256);
    },
  };
}

function miscCase(c: MiscCase): VectorCase {
  return {
    name: `misc ${c.name}`,
    run: () => {
      const state = parseState('state', c.state_json);
      if (c.op === 'encrypt') {
        if (c.expected.ok) {
          withDraws([], () => ratchetEncrypt(state, c.text ?? ''));
          return;
        }
        expectError(
          'encryption',
          () => withDraws([], () => ratchetEncrypt(state, c.text ?? '')),
          c.expected.error ?? '',
          c.expected.message,
        );
        return;
      }
      const fields = c.message as MessageFields;
      const message =
        c.ratchet_header_json !== undefined
          ? deliveredMessage(c.ratchet_header_json, fields.ciphertext, fields.nonce)
          : (fields as RatchetMessage);
      expectMessage('message rebuilt from its header', message, fields);
      const { result: outcome, drawn } = withDraws([], () => decryptOrError(state, message));
      if (c.expected.keypairs_drawn !== undefined)
        expectSame('key pairs drawn', drawn.length, c.expected.keypairs_drawn);
      expectDecryptOutcome('decryption', outcome, c.expected);
      if (outcome.result && c.expected.state_after_json !== undefined) {
        expectText('state after', serializeRatchetState(outcome.result.state), c.expected.state_after_json);
      }
      if (c.expected.state_unchanged) expectText('state unchanged', serializeRatchetState(state), c.state_json);
    },
  };
}

export function ratchetCases(data: RatchetFile): VectorCase[] {
  const cases: VectorCase[] = [];
  const constants = data.constants;
  if (constants) {
    cases.push({
      name: 'constants',
      run: () => {
        expectSame('max_skip', MAX_SKIPPED_MESSAGE_KEYS, constants.max_skip);
        expectSame('root_kdf_info', LABEL_RATCHET_ROOT, constants.root_kdf_info);
        const sample = data.transcripts?.[0]?.initiator_state_json;
        if (sample) {
          const order = Object.keys(JSON.parse(serializeRatchetState(parseState('sample state', sample))) as object);
          expectText('state member order', order.join(','), constants.state_fields_in_order.join(','));
        }
      },
    });
  }
  for (const c of data.kdf_rk ?? []) {
    cases.push({
      name: `kdf_rk ${c.name}`,
      run: () => {
        const out = kdfRk(b64(c.rk), b64(c.dh_output));
        expectSame('root key', out.rootKey, c.root_key);
        expectSame('chain key', out.chainKey, c.chain_key);
      },
    });
  }
  for (const c of data.kdf_ck ?? []) {
    cases.push({
      name: `kdf_ck ${c.name}`,
      run: () => {
        const out = kdfCk(b64(c.ck));
        expectSame('message key', out.messageKey, c.message_key);
        expectSame('next chain key', out.nextChainKey, c.next_chain_key);
      },
    });
  }
  for (const c of data.ad ?? []) {
    cases.push({
      name: `ad ${c.name}`,
      run: () => expectSame('associated data', associatedData(c.ad_low, c.ad_high, c.dh, c.pn, c.n), c.ad),
    });
  }
  for (const c of data.sort ?? []) {
    cases.push({
      name: `sort ${c.name}`,
      run: () => {
        const sorted = sortKeys(c.a, c.b);
        expectSame('low', sorted.low, c.low);
        expectSame('high', sorted.high, c.high);
        expectSame('a is low', isOwnIdentityLower(c.a, c.b), c.a_is_low);
      },
    });
  }
  for (const t of data.transcripts ?? []) cases.push(...transcriptCases(t));
  for (const c of data.skip_limit ?? []) cases.push(skipLimitCase(c));
  for (const c of data.misc ?? []) cases.push(miscCase(c));
  return cases;
}
