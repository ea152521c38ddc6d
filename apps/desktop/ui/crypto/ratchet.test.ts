// @vitest-environment node
// Properties of the pure Double Ratchet that the known-answer vectors cannot show on their own:
// random interleavings of sends, drops, reordering and duplicate deliveries between two devices.
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { MAX_SKIPPED_MESSAGE_KEYS, MAX_STORED_SKIPPED_MESSAGE_KEYS } from './constants';
import { RatchetSendBeforeReceiveError, RatchetTooManySkippedMessagesError } from './errors';
import { ratchetDecrypt, ratchetEncrypt, type RatchetMessage, type RatchetState } from './ratchet';
import { serializeRatchetState } from './ratchet-format';
import { resetRandomSource, setRandomSource } from './random';
import { ensureCryptoLibrary } from './sodium';
import { SeededRandomSource, seededChoices } from './testing/seeded-random';
import { newSessionPair } from './testing/sessions';

beforeAll(async () => {
  await ensureCryptoLibrary();
});
afterEach(() => resetRandomSource());

interface InFlight {
  id: number;
  text: string;
  message: RatchetMessage;
}

describe('random delivery between two devices', () => {
  it.each([1, 2, 3])('decrypts every delivered message exactly once (seed %i)', (seed) => {
    setRandomSource(new SeededRandomSource(seed));
    const choose = seededChoices(seed);
    const pair = newSessionPair();
    const states: Record<'A' | 'B', RatchetState> = { A: pair.alice, B: pair.bob };
    // Messages in flight towards each side, in an order we shuffle; delivered ones may come again.
    const inFlight: Record<'A' | 'B', InFlight[]> = { A: [], B: [] };
    const delivered: Record<'A' | 'B', InFlight[]> = { A: [], B: [] };
    const decryptedIds = new Set<number>();
    let nextId = 0;
    let bobHasReceived = false;

    for (let step = 0; step < 2500; step += 1) {
      const roll = choose();
      const sender = choose() < 0.5 ? 'A' : 'B';
      const receiver = sender === 'A' ? 'B' : 'A';
      if (roll < 0.4) {
        if (sender === 'B' && !bobHasReceived) {
          expect(() => ratchetEncrypt(states.B, 'too early')).toThrow(RatchetSendBeforeReceiveError);
          continue;
        }
        const text = `${sender}#${nextId} ${'x'.repeat(Math.floor(choose() * 40))}`;
        const { state, message } = ratchetEncrypt(states[sender], text);
        states[sender] = state;
        inFlight[receiver].push({ id: nextId, text, message });
        nextId += 1;
      } else if (roll < 0.45 && inFlight[receiver].length > 0) {
        inFlight[receiver].splice(Math.floor(choose() * inFlight[receiver].length), 1);
      } else if (roll < 0.9 && inFlight[receiver].length > 0) {
        const [item] = inFlight[receiver].splice(Math.floor(choose() * inFlight[receiver].length), 1);
        const result = ratchetDecrypt(states[receiver], item.message);
        expect(result?.plaintext, `message ${item.id} decrypts on first delivery`).toBe(item.text);
        states[receiver] = result!.state;
        decryptedIds.add(item.id);
        delivered[receiver].push(item);
        if (receiver === 'B') bobHasReceived = true;
      } else if (delivered[receiver].length > 0) {
        const again = delivered[receiver][Math.floor(choose() * delivered[receiver].length)];
        const before = serializeRatchetState(states[receiver]);
        expect(ratchetDecrypt(states[receiver], again.message), `message ${again.id} is not read twice`).toBeNull();
        expect(serializeRatchetState(states[receiver])).toBe(before);
      }
    }
    expect(decryptedIds.size).toBeGreaterThan(500);
  });
});

describe('skip limit', () => {
  function chainOf(length: number) {
    const pair = newSessionPair();
    let alice = pair.alice;
    const messages: RatchetMessage[] = [];
    for (let i = 0; i < length; i += 1) {
      const sent = ratchetEncrypt(alice, `m${i}`);
      alice = sent.state;
      messages.push(sent.message);
    }
    return { bob: pair.bob, messages };
  }

  it('accepts a message exactly 1000 ahead and refuses one 1001 ahead, storing nothing', () => {
    const { bob, messages } = chainOf(MAX_SKIPPED_MESSAGE_KEYS + 2);
    const before = serializeRatchetState(bob);
    expect(() => ratchetDecrypt(bob, messages[MAX_SKIPPED_MESSAGE_KEYS + 1])).toThrow(
      RatchetTooManySkippedMessagesError,
    );
    expect(serializeRatchetState(bob)).toBe(before);
    const accepted = ratchetDecrypt(bob, messages[MAX_SKIPPED_MESSAGE_KEYS]);
    expect(accepted?.plaintext).toBe(`m${MAX_SKIPPED_MESSAGE_KEYS}`);
    expect(Object.keys(accepted!.state.skippedKeys)).toHaveLength(MAX_SKIPPED_MESSAGE_KEYS);
    // A skipped key works once and is removed when used.
    const late = ratchetDecrypt(accepted!.state, messages[7]);
    expect(late?.viaSkippedKey).toBe(true);
    expect(Object.keys(late!.state.skippedKeys)).toHaveLength(MAX_SKIPPED_MESSAGE_KEYS - 1);
    expect(ratchetDecrypt(late!.state, messages[7])).toBeNull();
  });

  it('keeps at most 2000 skipped keys in a session, dropping the oldest first', () => {
    let { alice, bob } = newSessionPair();
    const skippedPerRound: RatchetMessage[][] = [];
    for (let round = 0; round < 3; round += 1) {
      // Alice sends a whole chain; Bob reads only its last message, then answers (a new ratchet key).
      const chain: RatchetMessage[] = [];
      for (let i = 0; i <= MAX_SKIPPED_MESSAGE_KEYS; i += 1) {
        const sent = ratchetEncrypt(alice, `r${round} m${i}`);
        alice = sent.state;
        chain.push(sent.message);
      }
      const read = ratchetDecrypt(bob, chain[MAX_SKIPPED_MESSAGE_KEYS])!;
      const answer = ratchetEncrypt(read.state, `answer ${round}`);
      bob = answer.state;
      alice = ratchetDecrypt(alice, answer.message)!.state;
      skippedPerRound.push(chain.slice(0, MAX_SKIPPED_MESSAGE_KEYS));
    }
    expect(Object.keys(bob.skippedKeys)).toHaveLength(MAX_STORED_SKIPPED_MESSAGE_KEYS);
    expect(JSON.stringify(bob).length).toBeLessThan(250_000);
    expect(ratchetDecrypt(bob, skippedPerRound[0][999])).toBeNull();
    expect(ratchetDecrypt(bob, skippedPerRound[1][0])?.plaintext).toBe('r1 m0');
    expect(ratchetDecrypt(bob, skippedPerRound[2][999])?.plaintext).toBe('r2 m999');
  });
});
