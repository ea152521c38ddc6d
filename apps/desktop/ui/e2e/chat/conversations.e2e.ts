// Two people on the reference server, each in their own headless Chromium context: a direct
// conversation started with "+ New", encrypted texts, an image and a file both ways, typing,
// unread marks and notifications, a partner without devices, and a partner's new device that the
// sender's stale device list misses once.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { ReferenceServer } from '../support/referenceServer';
import type { UiServer } from '../support/uiServer';
import { tinyPng } from './files';
import {
  api,
  button,
  messageRow,
  newPerson,
  openDevice,
  say,
  startTwoPeople,
  stopTwoPeople,
  type Device,
  type Person,
  type TwoPeople,
} from './people';

let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let alice: Device;
let bob: Device;
let carol: Person;

let world: TwoPeople | undefined;

beforeAll(async () => {
  world = await startTwoPeople();
  ({ server, ui, browser, alice, bob } = world);
  // Carol never opens the app: she has an account but no device.
  carol = await newPerson(server.origin, 'carol');
});

afterAll(() => stopTwoPeople(world));

const conversationRow = (page: Page, name: string) =>
  page.locator('.conversation').filter({ has: page.locator('.name', { hasText: new RegExp(`^${name}$`) }) });

async function startWith(page: Page, username: string): Promise<void> {
  await button(page, '+ New').click();
  const dialog = page.getByRole('dialog', { name: 'New Message' });
  await dialog.getByPlaceholder('Search users...').fill(username.slice(0, -2).toUpperCase());
  await dialog.getByRole('button', { name: username, exact: true }).click();
  await expect.poll(() => dialog.count()).toBe(0);
  await page.getByRole('heading', { name: username }).waitFor();
}

/** Replaces the page's notifications with a recorder, as if the window were in the background. */
async function recordNotifications(page: Page): Promise<void> {
  await page.evaluate(() => {
    const shown: [string, string][] = [];
    Object.assign(globalThis, { __shown: shown });
    document.hasFocus = () => false;
    globalThis.Notification = class {
      static permission = 'granted';
      constructor(title: string, options?: NotificationOptions) {
        shown.push([title, options?.body ?? '']);
      }
    } as unknown as typeof Notification;
  });
}
const notifications = (page: Page) =>
  page.evaluate(() => (globalThis as unknown as { __shown: [string, string][] }).__shown);

describe('direct conversations', () => {
  it('searches users without oneself and tells that a partner without devices cannot be written to', async () => {
    const { page } = alice;
    await page.getByText('> No conversations yet').waitFor();
    await button(page, '+ New').click();
    const dialog = page.getByRole('dialog', { name: 'New Message' });
    await dialog.getByPlaceholder('Search users...').fill(alice.person.username);
    await dialog.getByText('> No users found').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();

    await startWith(page, carol.username);
    await page
      .getByText("> This user hasn't set up encrypted messaging on any device yet — you can't send them a message.")
      .waitFor();
    expect(await page.getByRole('textbox', { name: 'Message' }).isDisabled()).toBe(true);
    expect(await page.getByRole('textbox', { name: 'Message' }).getAttribute('placeholder')).toBe(
      'Encrypted messaging unavailable',
    );
    await button(page, 'Voice call').waitFor();
    await button(page, 'Video call').waitFor();
  });

  it('exchanges texts both ways, marking the conversation unread until it is opened', async () => {
    await startWith(alice.page, bob.person.username);
    await expect
      .poll(() => alice.page.getByRole('textbox', { name: 'Message' }).isEnabled(), { timeout: 20_000 })
      .toBe(true);
    await say(alice.page, 'hello bob, privately');

    const row = conversationRow(bob.page, alice.person.username);
    await row.locator('.unread-dot').waitFor({ timeout: 20_000 });
    await row.click();
    await messageRow(bob.page, 'hello bob, privately').waitFor({ timeout: 20_000 });
    await expect.poll(() => row.locator('.unread-dot').count()).toBe(0);
    await say(bob.page, 'hi alice, read you');
    await messageRow(alice.page, 'hi alice, read you').waitFor({ timeout: 20_000 });

    // The server holds ciphertext only, flagged as encrypted.
    const [conversation] = await api<{ id: string }[]>(server.origin, alice.person.token, 'GET', '/conversations');
    const stored = await api<{ content: string | null; is_encrypted: boolean }[]>(
      server.origin,
      alice.person.token,
      'GET',
      `/conversations/${conversation.id}/messages?limit=50`,
    );
    expect(stored.map((record) => [record.content, record.is_encrypted])).toEqual([
      [null, true],
      [null, true],
    ]);
  });

  it('shows the partner typing, and clears it when they send', async () => {
    await bob.page.waitForTimeout(2_600);
    await bob.page.getByRole('textbox', { name: 'Message' }).pressSequentially('typing away', { delay: 20 });
    await alice.page.getByText(`${bob.person.username} is typing...`).waitFor();
    await bob.page.getByRole('textbox', { name: 'Message' }).press('Enter');
    await messageRow(alice.page, 'typing away').waitFor();
    await expect.poll(() => alice.page.locator('.typing').textContent()).toBe('');
  });

  it('sends an image one way and a file the other, each decrypted on the other side', async () => {
    await alice.page
      .locator('input[type=file]')
      .setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: tinyPng() });
    await say(alice.page, 'a picture');
    const image = messageRow(bob.page, 'a picture').getByRole('img', { name: 'dot.png' });
    await image.waitFor({ timeout: 20_000 });
    await expect.poll(() => image.evaluate((node: HTMLImageElement) => node.naturalWidth)).toBe(8);

    await bob.page
      .locator('input[type=file]')
      .setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('plain notes') });
    await say(bob.page, 'the notes');
    const link = messageRow(alice.page, 'the notes').getByRole('link', { name: '📎 notes.txt' });
    await link.waitFor({ timeout: 20_000 });
    expect(await link.getAttribute('href')).toMatch(/^blob:/);
    const [download] = await Promise.all([alice.page.waitForEvent('download'), link.click()]);
    expect(download.suggestedFilename()).toBe('notes.txt');
    const chunks: Buffer[] = [];
    for await (const chunk of await download.createReadStream()) chunks.push(chunk as Buffer);
    expect(Buffer.concat(chunks).toString()).toBe('plain notes');
  });

  it("notifies of the partner's decrypted text in the background, never of one's own", async () => {
    await recordNotifications(bob.page);
    await say(alice.page, 'are you there?');
    await messageRow(bob.page, 'are you there?').waitFor({ timeout: 20_000 });
    await expect.poll(() => notifications(bob.page)).toEqual([[alice.person.username, 'are you there?']]);
    await say(bob.page, 'yes');
    await messageRow(alice.page, 'yes').waitFor({ timeout: 20_000 });
    expect(await notifications(bob.page)).toEqual([[alice.person.username, 'are you there?']]);
  });

  it("reaches the partner's new device, retrying once with the devices that changed", async () => {
    const later = await openDevice(browser, ui.origin, server.origin, bob.person);
    try {
      await conversationRow(later.page, alice.person.username).click();
      await messageRow(later.page, '[Sent before this device was added]').first().waitFor({ timeout: 20_000 });
      // Alice's list of bob's devices predates the new one: the first send is refused.
      await say(alice.page, 'welcome, second device');
      await messageRow(later.page, 'welcome, second device').waitFor({ timeout: 20_000 });
      await messageRow(bob.page, 'welcome, second device').waitFor({ timeout: 20_000 });
      expect(alice.alerts).toEqual([]);
      expect(later.problems.list).toEqual([]);
    } finally {
      await later.context.close();
    }
  });
});
