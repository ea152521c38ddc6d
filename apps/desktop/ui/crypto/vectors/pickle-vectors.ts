// pickle.json: the pickle key, the sealed session JSON and the backup write body.
import { derivePickleKey } from '../hkdf';
import { openPickle, pickleRatchetState, sessionBackupPutBody } from '../pickle';
import { serializeRatchetState, validateRatchetState } from '../ratchet-format';
import {
  b64,
  expectSame,
  expectText,
  expectX25519Pair,
  type VectorCase,
  VectorMismatch,
  withDraws,
  type X25519Pair,
} from './expect';

interface PickleCase {
  name: string;
  identity_secret_key: string;
  pickle_key: string;
  state_json: string;
  pickle_nonce: string;
  pickle_ciphertext: string;
  put_body: { pickle_ciphertext: string; pickle_nonce: string; expected_updated_at: string | null };
}

function pickleCase(c: PickleCase): VectorCase {
  return {
    name: c.name,
    run: () => {
      const secret = b64(c.identity_secret_key);
      expectSame('pickle key', derivePickleKey(secret), c.pickle_key);
      const state = validateRatchetState(JSON.parse(c.state_json));
      if (!state) throw new VectorMismatch('state_json is not an acceptable ratchet state');
      expectText('state round trip', serializeRatchetState(state), c.state_json);
      const { result: pickle } = withDraws([b64(c.pickle_nonce)], () => pickleRatchetState(state, secret));
      expectSame('pickle nonce', pickle.pickleNonce, c.pickle_nonce);
      expectSame('pickle ciphertext', pickle.pickleCiphertext, c.pickle_ciphertext);
      expectText(
        'PUT body',
        JSON.stringify(sessionBackupPutBody(pickle, state.backupUpdatedAt)),
        JSON.stringify(c.put_body),
      );
      const reopened = validateRatchetState(
        openPickle({ pickleCiphertext: c.pickle_ciphertext, pickleNonce: c.pickle_nonce }, secret),
      );
      if (!reopened) throw new VectorMismatch('the opened pickle is not an acceptable ratchet state');
      expectText('opened pickle', serializeRatchetState(reopened), c.state_json);
    },
  };
}

export function pickleCases(data: {
  identity_keypair?: X25519Pair;
  pickle_key?: string;
  cases?: PickleCase[];
}): VectorCase[] {
  const cases: VectorCase[] = [];
  const pair = data.identity_keypair;
  const key = data.pickle_key;
  if (pair) {
    cases.push({
      name: 'identity_keypair',
      run: () => {
        expectX25519Pair('identity', pair);
        if (key !== undefined) expectSame('pickle key', derivePickleKey(b64(pair.secretKey)), key);
      },
    });
  }
  return [...cases, ...(data.cases ?? []).map(pickleCase)];
}
