// @vitest-environment jsdom
// Hostile or corrupt input never crashes receiving code and never changes a stored session: the
// session manager gives null, display resolution gives a placeholder.
import 'fake-indexeddb/auto';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  decryptRatchetText,
  DECRYPTING_TEXT,
  DISPLAY_ERROR_TEXT,
  type EncryptedMessage,
  resolveDisplayText,
  SENT_BEFORE_THIS_DEVICE_TEXT,
  type TextState,
  UNDECRYPTABLE_TEXT,
} from './display';
import { toBase64 } from './encoding';
import { ratchetDecrypt, ratchetEncrypt, type RatchetMessage } from './ratchet';
import { serializeRatchetHeader } from './ratchet-format';
import { randomBytes } from './random';
import { decryptFromDevice } from './session-manager';
import { ensureCryptoLibrary } from './sodium';
import { answerEverything404, storedSessionText, storeIdentity, storeSession } from './testing/local-device';
import { seededChoices } from './testing/seeded-random';
import { newKeyPair, newSessionPair, type SessionPair } from './testing/sessions';

const PEER = 'alice-device';
let pair: SessionPair;
let sent: RatchetMessage[];

beforeAll(async () => {
  await ensureCryptoLibrary();
  pair = newSessionPair();
  let alice = pair.alice;
  sent = [];
  for (let i = 0; i < 3; i += 1) {
    const step = ratchetEncrypt(alice, `message ${i}`);
    alice = step.state;
    sent.push(step.message);
  }
});

let warnings: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  localStorage.clear();
  answerEverything404();
  warnings = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  storeIdentity(pair.bobIdentity, 'bob-device');
  // Bob has read message 0, so his session has both chains.
  storeSession(PEER, ratchetDecrypt(pair.bob, sent[0])!.state);
});
afterEach(() => vi.restoreAllMocks());

const b64Bytes = (length: number) => toBase64(randomBytes(length));

describe('decryptFromDevice with hostile messages', () => {
  const rows: [string, (m: RatchetMessage) => unknown][] = [
    ['ciphertext that is not base64', (m) => ({ ...m, ciphertext: '%%not-base64%%' })],
    ['ciphertext shorter than the tag', (m) => ({ ...m, ciphertext: b64Bytes(8) })],
    ['a 23-byte nonce', (m) => ({ ...m, nonce: b64Bytes(23) })],
    ['a nonce that is not base64', (m) => ({ ...m, nonce: 'nonce!' })],
    ['a ratchet key that is not base64', (m) => ({ ...m, dh: 'zz' })],
    ['a 31-byte ratchet key', (m) => ({ ...m, dh: b64Bytes(31) })],
    ['an all-zero ratchet key', (m) => ({ ...m, dh: toBase64(new Uint8Array(32)) })],
    ['a huge message number', (m) => ({ ...m, n: 2 ** 40 })],
    ['a message number 1001 ahead', (m) => ({ ...m, n: 1002 })],
    ['a huge previous-chain length with a new ratchet key', (m) => ({ ...m, dh: newKeyPair().publicKey, pn: 5000 })],
    ['a negative message number', (m) => ({ ...m, n: -1 })],
    ['a fractional message number', (m) => ({ ...m, n: 1.5 })],
    ['a message number that is not a number', (m) => ({ ...m, n: '1' })],
    ['NaN as previous-chain length', (m) => ({ ...m, pn: Number.NaN })],
    ['a changed pn (associated data)', (m) => ({ ...m, pn: m.pn + 1 })],
    ['a changed n (associated data)', (m) => ({ ...m, n: m.n + 1 })],
    ['another valid ratchet key (associated data)', (m) => ({ ...m, dh: newKeyPair().publicKey })],
    ['no ciphertext', (m) => ({ ...m, ciphertext: undefined })],
    ['an already-read message', () => sent[0]],
  ];

  it.each(rows)('%s gives null and leaves the session unchanged', async (_name, mutate) => {
    const before = storedSessionText(PEER);
    await expect(decryptFromDevice(PEER, mutate(sent[1]) as RatchetMessage)).resolves.toBeNull();
    expect(storedSessionText(PEER)).toBe(before);
  });

  it('still decrypts the genuine message afterwards', async () => {
    await expect(decryptFromDevice(PEER, sent[1])).resolves.toBe('message 1');
  });

  it('gives null for a message with no session and no initial header', async () => {
    const { initial: _dropped, ...bare } = sent[2];
    await expect(decryptFromDevice('unknown-device', bare)).resolves.toBeNull();
    expect(warnings).toHaveBeenCalledWith(
      'Received a ratchet message with no local session and no X3DH handshake fields -- cannot decrypt.',
    );
  });

  it('gives null for an initial header this device cannot answer (no signed prekey here)', async () => {
    await expect(decryptFromDevice('unknown-device', sent[2])).resolves.toBeNull();
    expect(
      warnings.mock.calls.some(([text]: unknown[]) => text === 'Failed to bootstrap a ratchet session as responder:'),
    ).toBe(true);
  });

  it('gives null for a malformed initial header on a session that has not received yet', async () => {
    // Bob started a session to Carol and has read nothing on it, so an incoming initial header is judged.
    const toCarol = newSessionPair({ alice: pair.bobIdentity });
    storeSession('carol-device', toCarol.alice);
    const before = storedSessionText('carol-device');
    const hostile = { ...sent[1], initial: { ...sent[1].initial!, identityPublicKey: 'not a key' } };
    await expect(decryptFromDevice('carol-device', hostile)).resolves.toBeNull();
    expect(storedSessionText('carol-device')).toBe(before);
  });
});

describe('display resolution with hostile records', () => {
  const own = { kind: 'channel' as const, ownDeviceId: 'bob-device', ownPrivateKey: 'placeholder' };
  const entry = (fields: Record<string, unknown>) => ({ device_id: 'bob-device', ...fields });

  it.each<[string, Record<string, unknown>, Record<string, TextState>, string]>([
    ['recipients that are not a list', { is_encrypted: true, recipients: 'x' }, {}, SENT_BEFORE_THIS_DEVICE_TEXT],
    ['recipients holding junk', { is_encrypted: true, recipients: [null, 5, 'y'] }, {}, SENT_BEFORE_THIS_DEVICE_TEXT],
    [
      'a boxed entry that is not base64',
      { is_encrypted: true, recipients: [entry({ ciphertext: '%', nonce: '%', sender_public_key: '%' })] },
      {},
      UNDECRYPTABLE_TEXT,
    ],
    ['a boxed entry with no fields', { is_encrypted: true, recipients: [entry({})] }, {}, UNDECRYPTABLE_TEXT],
    [
      'a ratchet entry not decrypted yet',
      { is_encrypted: true, recipients: [entry({ ratchet_header_json: '{}' })] },
      {},
      DECRYPTING_TEXT,
    ],
    [
      'a ratchet entry that failed',
      { is_encrypted: true, recipients: [entry({ ratchet_header_json: '{}' })] },
      { m: { status: 'done', text: null } },
      UNDECRYPTABLE_TEXT,
    ],
    ['an unencrypted record without content', { is_encrypted: false, content: null }, {}, ''],
    ['an unencrypted record with non-text content', { is_encrypted: false, content: { x: 1 } }, {}, ''],
  ])('%s', (_name, fields, states, expected) => {
    expect(resolveDisplayText({ id: 'm', ...fields } as EncryptedMessage, states, own)).toBe(expected);
  });

  it('shows undecryptable while the own key is unknown, and for a legacy message without the partner key', () => {
    const message = { id: 'm', is_encrypted: true, content: 'abc', nonce: 'def' } as EncryptedMessage;
    expect(resolveDisplayText(message, {}, { ...own, ownPrivateKey: null })).toBe(UNDECRYPTABLE_TEXT);
    expect(resolveDisplayText(message, {}, { ...own, kind: 'direct' })).toBe(UNDECRYPTABLE_TEXT);
    expect(resolveDisplayText(message, {}, { ...own, kind: 'direct', legacyPartnerPublicKey: '%%' })).toBe(
      UNDECRYPTABLE_TEXT,
    );
  });

  it('shows the display-error text when reading the record throws', () => {
    const message = {
      id: 'm',
      is_encrypted: true,
      get recipients(): unknown {
        throw new Error('boom');
      },
    } as EncryptedMessage;
    expect(resolveDisplayText(message, {}, own)).toBe(DISPLAY_ERROR_TEXT);
    expect(warnings).toHaveBeenCalledWith(
      'Unexpected error while preparing a channel message for display:',
      expect.any(Error),
    );
  });

  const headerRows: [string, string][] = [
    ['a JSON array', '[]'],
    ['a JSON number', '42'],
    ['JSON null', 'null'],
    ['a JSON string', '"header"'],
    ['broken JSON', '{"dh":'],
    ['a header without dh', '{"pn":0,"n":1}'],
    ['a numeric dh', '{"dh":1,"pn":0,"n":1}'],
    ['a textual pn', `{"dh":"${'A'.repeat(43)}=","pn":"0","n":1}`],
    ['an initial member that is not an object', `{"dh":"${'A'.repeat(43)}=","pn":0,"n":1,"initial":5}`],
  ];

  it.each(headerRows)('a ratchet header that is %s ends as undecryptable', async (_name, headerJson) => {
    const before = storedSessionText(PEER);
    const states = new Map<string, TextState>();
    const message = { id: `hostile-${_name}`, is_encrypted: true } as EncryptedMessage;
    await decryptRatchetText(
      message,
      {
        device_id: 'bob-device',
        ciphertext: sent[1].ciphertext,
        nonce: sent[1].nonce,
        sender_public_key: pair.aliceIdentity.publicKey,
        ratchet_header_json: headerJson,
      },
      {
        kind: 'channel',
        devices: () => [{ device_id: PEER, public_key: pair.aliceIdentity.publicKey }],
        setTextState: (id, state) => states.set(id, state),
      },
    );
    expect(states.get(message.id)).toEqual({ status: 'done', text: null });
    expect(storedSessionText(PEER)).toBe(before);
  });

  it('decrypts a genuine entry once and then reads it from the decrypted-message store', async () => {
    const states = new Map<string, TextState>();
    const message = { id: 'genuine-1', is_encrypted: true } as EncryptedMessage;
    const ownEntry = {
      device_id: 'bob-device',
      ciphertext: sent[1].ciphertext,
      nonce: sent[1].nonce,
      sender_public_key: pair.aliceIdentity.publicKey,
      ratchet_header_json: serializeRatchetHeader(sent[1]),
    };
    const context = {
      kind: 'channel' as const,
      devices: () => [{ device_id: PEER, public_key: pair.aliceIdentity.publicKey }],
      setTextState: (id: string, state: TextState) => states.set(id, state),
    };
    await decryptRatchetText(message, ownEntry, context);
    expect(states.get('genuine-1')).toEqual({ status: 'done', text: 'message 1' });
    const after = storedSessionText(PEER);
    states.clear();
    await decryptRatchetText(message, ownEntry, context);
    expect(states.get('genuine-1')).toEqual({ status: 'done', text: 'message 1' });
    expect(storedSessionText(PEER)).toBe(after);
  });
});

describe('fuzzed headers and recipient entries (fixed seeds)', () => {
  const junk: unknown[] = [null, 0, -1, 2 ** 53, 1.5, '', 'x', '%%', [], {}, true, 'A'.repeat(5000)];
  const genuineHeader = () => JSON.parse(serializeRatchetHeader(sent[1])) as Record<string, unknown>;

  /** One hostile variant of the genuine header text: a flipped character, a cut, or a field set to junk. */
  function mutate(choose: () => number): string {
    const text = serializeRatchetHeader(sent[1]);
    const pick = <T>(items: readonly T[]) => items[Math.floor(choose() * items.length)];
    const at = Math.floor(choose() * text.length);
    switch (pick([0, 1, 2, 3])) {
      case 0:
        return text.slice(0, at) + pick([...'{}[]":,0-9aZ+/=\\ ']) + text.slice(at + 1);
      case 1:
        return text.slice(0, at);
      case 2: {
        const header = genuineHeader();
        header[pick(['dh', 'pn', 'n', 'initial'])] = pick(junk);
        return JSON.stringify(header);
      }
      default: {
        const header = genuineHeader();
        const initial = { ...(header.initial as Record<string, unknown>) };
        initial[
          pick(['identityPublicKey', 'ephemeralPublicKey', 'usedOneTimePrekeyPublicKey', 'usedSignedPrekeyPublicKey'])
        ] = pick([...junk, b64Bytes(32), pair.bobIdentity.publicKey]);
        return JSON.stringify({ ...header, initial });
      }
    }
  }

  it.each([11, 12, 13])(
    'never throws, and never changes the session without reading the genuine text (seed %i)',
    async (seed) => {
      const choose = seededChoices(seed);
      const original = storedSessionText(PEER);
      const context = {
        kind: 'channel' as const,
        devices: () => [{ device_id: PEER, public_key: pair.aliceIdentity.publicKey }],
        setTextState: (id: string, state: TextState) => states.set(id, state),
      };
      const states = new Map<string, TextState>();
      for (let round = 0; round < 150; round += 1) {
        const id = `fuzz-${seed}-${round}`;
        const entry = {
          device_id: 'bob-device',
          ciphertext: sent[1].ciphertext,
          nonce: sent[1].nonce,
          sender_public_key: pair.aliceIdentity.publicKey,
        };
        await decryptRatchetText(
          { id, is_encrypted: true },
          { ...entry, ratchet_header_json: mutate(choose) },
          context,
        );
        const state = states.get(id);
        expect(state?.status).toBe('done');
        if (state?.text === null) expect(storedSessionText(PEER)).toBe(original);
        else expect(state?.text).toBe('message 1');
        localStorage.setItem(`tesmora_ratchet_session_${PEER}`, original!);

        // Junk recipient lists resolve to text, never to an exception.
        const recipients = Array.from({ length: Math.floor(choose() * 3) }, () =>
          choose() < 0.5
            ? junk[Math.floor(choose() * junk.length)]
            : { ...entry, device_id: 'bob-device', ciphertext: junk[Math.floor(choose() * junk.length)] },
        );
        const shown = resolveDisplayText({ id, is_encrypted: true, recipients }, states, {
          kind: 'channel',
          ownDeviceId: 'bob-device',
          ownPrivateKey: pair.bobIdentity.privateKey,
        });
        expect(typeof shown).toBe('string');
      }
    },
  );
});
