// @vitest-environment jsdom
// Several installations exchanging through a relay that drops, duplicates and reorders, while
// devices restart (a fresh page over the same storage) and start sessions at the same moment. Each
// device runs the real session manager, prekeys and backups over its own in-memory key store.
// Every delivered message must decrypt exactly once, and no stored state may grow without bound.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  MAX_STORED_SKIPPED_MESSAGE_KEYS,
  ONE_TIME_PREKEYS_KEPT,
  STORAGE_DEVICE_ID,
  STORAGE_HELD_ONE_TIME_PREKEYS,
  STORAGE_IDENTITY_PRIVATE_KEY,
  STORAGE_IDENTITY_PUBLIC_KEY,
  STORAGE_SESSION_PREFIX,
} from './constants';
import { createMemoryKeyStore } from './local-storage';
import type { RatchetMessage } from './ratchet';
import { MemoryKeyServer } from './testing/memory-server';
import { seededChoices } from './testing/seeded-random';

type Manager = typeof import('./session-manager');

interface Device {
  id: string;
  store: ReturnType<typeof createMemoryKeyStore>;
  manager: Manager;
}

interface Envelope {
  id: number;
  from: string;
  to: string;
  text: string;
  message: RatchetMessage;
}

/** A page load over the device's storage: every module (and its in-memory state) is new. */
async function boot(device: Omit<Device, 'manager'>, maintain: boolean): Promise<Manager> {
  vi.resetModules();
  (await import('./local-storage')).useKeyStore(device.store);
  await (await import('./sodium')).ensureCryptoLibrary();
  if (maintain) await (await import('./prekeys')).runPrekeyMaintenance();
  return import('./session-manager');
}

async function newDevice(id: string, server: MemoryKeyServer): Promise<Device> {
  const store = createMemoryKeyStore();
  vi.resetModules();
  await (await import('./sodium')).ensureCryptoLibrary();
  const { generateBoxKeyPair } = await import('./random');
  const { toBase64 } = await import('./encoding');
  const pair = generateBoxKeyPair();
  store.set(STORAGE_IDENTITY_PUBLIC_KEY, toBase64(pair.publicKey));
  store.set(STORAGE_IDENTITY_PRIVATE_KEY, toBase64(pair.secretKey));
  store.set(STORAGE_DEVICE_ID, id);
  server.register(id, toBase64(pair.publicKey));
  return { id, store, manager: await boot({ id, store }, true) };
}

/** Lets every background backup and report finish. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

class World {
  readonly inFlight: Envelope[] = [];
  /** How often each message was read, by envelope id. */
  readonly reads = new Map<number, number>();
  readonly failures: string[] = [];
  private sent = 0;
  private envelopes = 0;

  constructor(
    readonly devices: Device[],
    readonly random: () => number,
  ) {}

  pick<T>(items: T[]): T {
    return items[Math.floor(this.random() * items.length)];
  }

  /** One message from a device to every other device, all encrypted in parallel as a send does. */
  async send(from: Device): Promise<void> {
    const text = `${from.id} #${(this.sent += 1)}`;
    const others = this.devices.filter((device) => device !== from);
    const messages = await Promise.all(others.map((to) => from.manager.encryptForDevice(to.id, text)));
    others.forEach((to, i) => {
      this.envelopes += 1;
      this.inFlight.push({ id: this.envelopes, from: from.id, to: to.id, text, message: messages[i] });
    });
  }

  async deliver(envelope: Envelope): Promise<void> {
    const to = this.devices.find((device) => device.id === envelope.to)!;
    const text = await to.manager.decryptFromDevice(envelope.from, structuredClone(envelope.message));
    const before = this.reads.get(envelope.id);
    if (text === null) {
      if (before === undefined) this.failures.push(`${envelope.text} to ${envelope.to} was not readable`);
      return;
    }
    if (text !== envelope.text) this.failures.push(`${envelope.text} to ${envelope.to} read as ${text}`);
    if (before !== undefined) this.failures.push(`${envelope.text} to ${envelope.to} was read twice`);
    this.reads.set(envelope.id, (before ?? 0) + 1);
  }

  /** Takes a random message off the relay (a random pick is a reordering). */
  take(): Envelope | undefined {
    if (this.inFlight.length === 0) return undefined;
    const index = Math.floor(this.random() * this.inFlight.length);
    return this.inFlight.splice(index, 1)[0];
  }
}

async function step(world: World): Promise<void> {
  const roll = world.random();
  if (roll < 0.3) {
    await world.send(world.pick(world.devices));
  } else if (roll < 0.65) {
    const envelope = world.take();
    if (envelope) await world.deliver(envelope);
  } else if (roll < 0.72) {
    world.take();
  } else if (roll < 0.8) {
    const envelope = world.take();
    if (envelope) {
      world.inFlight.push(envelope);
      await world.deliver(envelope);
    }
  } else if (roll < 0.86) {
    const device = world.pick(world.devices);
    await settle();
    device.manager = await boot(device, world.random() < 0.5);
  } else if (roll < 0.93) {
    const [a, b] = [world.pick(world.devices), world.pick(world.devices)];
    await Promise.all([world.send(a), world.send(b)]);
  } else {
    // Several deliveries in flight at once, as a timeline decrypts a page of messages.
    const batch = [world.take(), world.take(), world.take()].filter((e): e is Envelope => !!e);
    await Promise.all(batch.map((envelope) => world.deliver(envelope)));
  }
}

function storedSessions(device: Device) {
  return device.store
    .keys()
    .filter((key) => key.startsWith(STORAGE_SESSION_PREFIX))
    .map((key) => JSON.parse(device.store.get(key)!) as { skippedKeys: Record<string, string> });
}

const SETUPS: [string, string[]][] = [
  ['two users, one with two devices', ['alice-phone', 'alice-laptop', 'bob-desk']],
  ['three users', ['alice-phone', 'bob-desk', 'carol-tablet']],
];
const SEEDS = [1, 2, 3, 4, 5, 6];
const STEPS = 400;

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  localStorage.clear();
});
afterEach(() => vi.restoreAllMocks());

describe('devices exchanging through a lossy, duplicating, reordering relay', () => {
  describe.each(SETUPS)('%s', (_name, ids) => {
    it.each(SEEDS)(
      'seed %i: every delivered message is read exactly once, and state stays bounded',
      async (seed) => {
        const server = new MemoryKeyServer();
        const devices: Device[] = [];
        for (const id of ids) devices.push(await newDevice(id, server));
        const world = new World(devices, seededChoices(seed));
        for (let i = 0; i < STEPS; i += 1) await step(world);
        // Whatever is still on the relay arrives in the end.
        for (let envelope = world.take(); envelope; envelope = world.take()) await world.deliver(envelope);
        await settle();

        expect(world.failures).toEqual([]);
        for (const device of devices) {
          for (const session of storedSessions(device)) {
            expect(Object.keys(session.skippedKeys).length).toBeLessThanOrEqual(MAX_STORED_SKIPPED_MESSAGE_KEYS);
          }
          const held = JSON.parse(device.store.get(STORAGE_HELD_ONE_TIME_PREKEYS) ?? '[]') as unknown[];
          expect(held.length).toBeLessThan(ids.length * 2);
          expect(storedSessions(device).length).toBeLessThan(ids.length);
          // Keys, prekeys and sessions of a handful of peers: far below a page's storage.
          expect(device.store.size()).toBeLessThan(200 * ONE_TIME_PREKEYS_KEPT + 64_000 * ids.length);
        }
        expect(warn).not.toHaveBeenCalledWith(expect.stringContaining('Giving up'));
      },
      120_000,
    );
  });
});
