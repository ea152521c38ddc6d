// Devices that appear while others watch a channel live: a new member's first device and a second
// device of an existing member send their first messages to viewers whose channel view opened
// before those devices existed. Every viewer reads them at once, a viewer's reply reaches the new
// device whichever of the two identity keys is lower, and a reload reads the same.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/chromium';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startUiServer, type UiServer } from '../support/uiServer';
import { api, messageRow, newPerson, openChannel, openDevice, say, type Device, type Person } from './people';

const UNDECRYPTABLE = '[Unable to decrypt this message]';
const READ_TIMEOUT = { timeout: 30_000 };

let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let alice: Device;
let bob: Device;
let inviteCode = '';
const devices: Device[] = [];
/** Whether the viewer who answered the first new device holds the lower identity key. */
let firstReplierLower: boolean | null = null;

beforeAll(async () => {
  [server, ui, browser] = await Promise.all([startReferenceServer(), startUiServer(), launchChromium()]);
  const a = await newPerson(server.origin, 'alice');
  const b = await newPerson(server.origin, 'bob');
  const community = await api<{ id: string }>(server.origin, a.token, 'POST', '/servers', { name: 'Night Shift' });
  await api(server.origin, a.token, 'POST', `/servers/${community.id}/channels`, {
    name: 'random',
    channel_type: 'text',
  });
  inviteCode = (await api<{ code: string }>(server.origin, a.token, 'POST', `/servers/${community.id}/invites`, {}))
    .code;
  await api(server.origin, b.token, 'POST', `/invites/${inviteCode}`);
  [alice, bob] = await Promise.all([
    openDevice(browser, ui.origin, server.origin, a),
    openDevice(browser, ui.origin, server.origin, b),
  ]);
  devices.push(alice, bob);
});

afterAll(async () => {
  for (const device of devices) expect(device.problems.list).toEqual([]);
  await browser?.close();
  await Promise.all([server?.stop(), ui?.stop()]);
});

/** The page's own device: its id and identity public key, once readiness has stored them. */
async function ownDevice(page: Page): Promise<{ id: string; publicKey: string }> {
  const read = () =>
    page.evaluate(() => ({
      id: localStorage.getItem('tesmora_e2ee_device_id'),
      publicKey: localStorage.getItem('tesmora_e2ee_public_key'),
    }));
  await expect.poll(async () => !!(await read()).publicKey, { timeout: 20_000 }).toBe(true);
  const { id, publicKey } = await read();
  return { id: id!, publicKey: publicKey! };
}

const isLower = (a: string, b: string) => Buffer.compare(Buffer.from(a, 'base64'), Buffer.from(b, 'base64')) < 0;

/**
 * A new device of `person` whose identity key stands in the wanted order against one of the
 * candidate repliers. Keys are random, so a device in the wrong order is removed and another made.
 */
async function newDeviceFacing(
  person: Person,
  repliers: Device[],
  replierLower: boolean,
): Promise<{ device: Device; replier: Device }> {
  const keys = await Promise.all(repliers.map(async (replier) => (await ownDevice(replier.page)).publicKey));
  for (let attempt = 0; attempt < 10; attempt += 1) {
    const device = await openDevice(browser, ui.origin, server.origin, person);
    const own = await ownDevice(device.page);
    const index = keys.findIndex((key) => isLower(key, own.publicKey) === replierLower);
    if (index >= 0) {
      devices.push(device);
      return { device, replier: repliers[index] };
    }
    await device.context.close();
    await api(server.origin, person.token, 'DELETE', `/users/me/devices/${own.id}`);
  }
  throw new Error('no device in the wanted key order after 10 attempts');
}

async function everyoneReads(readers: Device[], text: string): Promise<void> {
  await Promise.all(readers.map((reader) => messageRow(reader.page, text).waitFor(READ_TIMEOUT)));
}

async function nobodyFailedToDecrypt(readers: Device[]): Promise<void> {
  for (const reader of readers) expect(await messageRow(reader.page, UNDECRYPTABLE).count()).toBe(0);
}

describe('a device that appears while others watch', () => {
  it(
    "a new member's first message reads at once for every live viewer, and a viewer's reply reaches it",
    { timeout: 240_000 },
    async () => {
      await Promise.all([openChannel(alice.page, 'random'), openChannel(bob.page, 'random')]);
      const carolPerson = await newPerson(server.origin, 'carol');
      const carol = await openDevice(browser, ui.origin, server.origin, carolPerson);
      devices.push(carol);
      const carolKey = (await ownDevice(carol.page)).publicKey;
      firstReplierLower = isLower((await ownDevice(alice.page)).publicKey, carolKey);

      // Alice and Bob opened #random before Carol had a device or was a member.
      await api(server.origin, carolPerson.token, 'POST', `/invites/${inviteCode}`);
      await carol.page.reload();
      await openChannel(carol.page, 'random');
      await say(carol.page, 'first words from carol');
      await everyoneReads([alice, bob], 'first words from carol');

      await say(alice.page, 'welcome, carol');
      await everyoneReads([carol, bob], 'welcome, carol');
      await say(carol.page, 'carol again, after the welcome');
      await everyoneReads([alice, bob], 'carol again, after the welcome');
      await say(alice.page, 'alice again');
      await everyoneReads([carol, bob], 'alice again');
      await nobodyFailedToDecrypt([alice, bob, carol]);
    },
  );

  it(
    'a second device of a member reads and is read both ways, with the other key order for the reply',
    { timeout: 300_000 },
    async () => {
      expect(firstReplierLower).not.toBeNull();
      const carol = devices[2];
      const { device: laptop, replier } = await newDeviceFacing(bob.person, [alice, carol], !firstReplierLower);
      const viewers = [alice, bob, carol];
      await openChannel(laptop.page, 'random');
      await say(laptop.page, 'hello from my laptop');
      await everyoneReads(viewers, 'hello from my laptop');

      await say(replier.page, 'got it, laptop');
      await everyoneReads([laptop, ...viewers.filter((viewer) => viewer !== replier)], 'got it, laptop');
      await say(laptop.page, 'laptop again');
      await everyoneReads(viewers, 'laptop again');
      await say(replier.page, 'and back to the laptop');
      await everyoneReads([laptop], 'and back to the laptop');
      await nobodyFailedToDecrypt([...viewers, laptop]);
    },
  );

  it('reads the same after a reload', { timeout: 180_000 }, async () => {
    const carol = devices[2];
    // Each device reads what was sent from its own registration on.
    const texts: [string, Device[]][] = [
      ['first words from carol', [alice, bob, carol]],
      ['welcome, carol', [alice, bob, carol]],
      ['hello from my laptop', devices],
      ['got it, laptop', devices],
      ['laptop again', devices],
    ];
    for (const viewer of devices) {
      await viewer.page.reload();
      await openChannel(viewer.page, 'random');
    }
    for (const [text, readers] of texts) await everyoneReads(readers, text);
    await nobodyFailedToDecrypt(devices);
  });
});
