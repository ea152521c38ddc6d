// Two people on the reference server, each in their own headless Chromium context (one device
// each, a third joins later): a server, an invite, encrypted channel chat both ways, and every
// message action, through the built page under the host's policy.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import type { ReferenceServer } from '../support/referenceServer';
import type { UiServer } from '../support/uiServer';
import {
  api,
  button,
  channelButton,
  messageRow,
  openChannel,
  openDevice,
  say,
  startTwoPeople,
  stopTwoPeople,
  type Device,
  type Person,
  type TwoPeople,
} from './people';
import { tinyPng } from './files';

let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let alice: Device;
let bob: Device;
let bobPerson: Person;
let serverId = '';
const serverName = 'Lantern Club';

let world: TwoPeople | undefined;

beforeAll(async () => {
  // The moderation cases need alice above bob, which the order of the accounts gives.
  world = await startTwoPeople();
  ({ server, ui, browser, alice, bob } = world);
  bobPerson = bob.person;
});

afterAll(() => stopTwoPeople(world));

describe('servers and channels', () => {
  it('creates a server and a channel, invites, and the invitee joins', async () => {
    const { page } = alice;
    await page.getByText('> Select a conversation to start chatting').waitFor();
    await button(page, 'Create or join a server').click();
    await page.getByLabel('Server Name').fill(`  ${serverName}  `);
    await button(page, 'Create').click();
    await page.getByRole('heading', { name: '> Channels' }).waitFor();
    await page.getByText('> No channels yet').waitFor();
    serverId = (await api<{ id: string }[]>(server.origin, alice.person.token, 'GET', '/servers'))[0].id;
    expect((await api<{ name: string }[]>(server.origin, alice.person.token, 'GET', '/servers'))[0].name).toBe(
      serverName,
    );

    for (const name of ['general', 'history']) {
      await button(page, 'Create Channel').click();
      await page.getByLabel('Channel Name').fill(name);
      await page.getByRole('dialog').getByRole('button', { name: 'Create', exact: true }).click();
      await channelButton(page, name).waitFor();
    }
    await page.getByText('> No messages yet. Start the conversation!').waitFor();

    const invite = await api<{ code: string }>(
      server.origin,
      alice.person.token,
      'POST',
      `/servers/${serverId}/invites`,
      {},
    );
    await button(bob.page, 'Create or join a server').click();
    await bob.page.getByRole('tab', { name: 'Join' }).click();
    await bob.page.getByLabel('Invite code or link').fill(` ${invite.code} `);
    await button(bob.page, 'Look up').click();
    await bob.page.getByText(serverName).waitFor();
    await bob.page.getByText('1 member', { exact: true }).waitFor();
    await button(bob.page, 'Join').click();
    await channelButton(bob.page, 'general').waitFor();
    await channelButton(bob.page, 'history').waitFor();
  });

  it('exchanges encrypted messages both ways', async () => {
    await Promise.all([openChannel(alice.page, 'general'), openChannel(bob.page, 'general')]);
    await say(alice.page, `hello @${bobPerson.username}`);
    await messageRow(bob.page, 'hello @').waitFor({ timeout: 20_000 });
    await expect(bob.page.locator('.mention').first().textContent()).resolves.toBe(`@${bobPerson.username}`);
    await say(bob.page, 'hi alice, loud and clear');
    await messageRow(alice.page, 'hi alice, loud and clear').waitFor({ timeout: 20_000 });
    // Nothing on the wire is readable: the server stored ciphertext only.
    const stored = await api<{ content?: string | null; is_encrypted: boolean }[]>(
      server.origin,
      alice.person.token,
      'GET',
      `/channels/${await channelId('general')}/messages?limit=50`,
    );
    expect(stored.every((record) => record.is_encrypted && !record.content)).toBe(true);
  });

  it('shows who is typing and clears it when they send', async () => {
    // Announcements are throttled per channel; the last one went out with bob's previous message.
    await bob.page.waitForTimeout(2_600);
    await bob.page.getByRole('textbox', { name: 'Message' }).pressSequentially('thinking', { delay: 20 });
    await alice.page.getByText(`${bobPerson.username} is typing...`).waitFor();
    await bob.page.getByRole('textbox', { name: 'Message' }).press('Enter');
    await messageRow(alice.page, 'thinking').waitFor();
    await expect.poll(() => alice.page.locator('.typing').textContent()).toBe('');
  });

  it('toggles a reaction', async () => {
    const { page } = alice;
    const row = messageRow(page, 'hi alice, loud and clear');
    await row.hover();
    await row.getByRole('button', { name: 'Add reaction' }).click();
    await page.getByRole('dialog', { name: 'Select Reaction' }).getByRole('button', { name: '🔥' }).click();
    await row.getByRole('button', { name: '🔥 1' }).waitFor();
    await messageRow(bob.page, 'hi alice, loud and clear').getByRole('button', { name: '🔥 1' }).waitFor();
    await row.getByRole('button', { name: '🔥 1' }).click();
    await expect.poll(() => row.locator('.chip').count()).toBe(0);
  });

  it('pins, reveals and unreveals a message', async () => {
    const { page } = alice;
    const row = messageRow(page, 'hello @');
    await row.hover();
    await row.getByRole('button', { name: 'Pin' }).click();
    await row.getByText('📌 Pinned').waitFor();
    await page.getByRole('button', { name: 'Show only pinned messages, 1 pinned' }).waitFor();
    await row.hover();
    await row.getByRole('button', { name: 'Reveal' }).click();
    await page
      .getByRole('alertdialog')
      .getByText(/stores a readable copy/)
      .waitFor();
    await button(page, '[Reveal it]').click();
    await row.getByText('⚠ Revealed by a moderator').waitFor();
    await row.hover();
    await row.getByRole('button', { name: 'Unreveal' }).click();
    await expect.poll(() => row.getByText('⚠ Revealed by a moderator').count()).toBe(0);
  });

  it('refuses to delete a locked message, also in a multi-select delete', async () => {
    const { page } = alice;
    await say(page, 'locked away');
    await say(page, 'disposable');
    const locked = messageRow(page, 'locked away');
    await locked.hover();
    await locked.getByRole('button', { name: 'Lock' }).click();
    await locked.getByText('🔒 Locked').waitFor();
    await locked.hover();
    const remove = locked.getByRole('button', { name: 'Delete' });
    expect([await remove.isDisabled(), await remove.getAttribute('title')]).toEqual([
      true,
      "Locked messages can't be deleted",
    ]);

    await button(page, 'Select').click();
    await locked.getByRole('checkbox').check();
    await messageRow(page, 'disposable').getByRole('checkbox').check();
    alice.alerts.length = 0;
    await button(page, 'Delete (2)').click();
    await expect.poll(() => alice.alerts.length, { timeout: 15_000 }).toBe(1);
    expect(alice.alerts[0]).toMatch(/^1 message\(s\) couldn't be deleted: .+/);
    await expect.poll(() => messageRow(page, 'disposable').count()).toBe(0);
    await messageRow(page, 'locked away').waitFor();
    await expect.poll(() => messageRow(bob.page, 'disposable').count()).toBe(0);
  });

  it('sends an encrypted image that the other side decrypts and shows', async () => {
    await alice.page
      .locator('input[type=file]')
      .setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: tinyPng() });
    await alice.page.getByText('📎 dot.png').waitFor();
    await say(alice.page, 'a picture');
    const image = messageRow(bob.page, 'a picture').getByRole('img', { name: 'dot.png' });
    await image.waitFor({ timeout: 20_000 });
    expect(await image.getAttribute('src')).toMatch(/^blob:/);
    await expect.poll(() => image.evaluate((node: HTMLImageElement) => node.naturalWidth)).toBe(8);
  });

  it('marks another channel unread, and clears the mark on opening it', async () => {
    await openChannel(alice.page, 'history');
    await say(alice.page, 'over here');
    const dot = channelButton(bob.page, 'history').locator('.dot.unread');
    await dot.waitFor();
    await expect(channelButton(bob.page, 'general').locator('.dot.unread').count()).resolves.toBe(0);
    await openChannel(bob.page, 'history');
    await expect.poll(() => dot.count()).toBe(0);
    // Switching channels reloads nothing else: the first channel keeps its read state.
    await expect(channelButton(bob.page, 'general').locator('.dot.unread').count()).resolves.toBe(0);
  });

  it('finds a message on an older page', async () => {
    await say(alice.page, 'needle in the haystack');
    for (let i = 1; i <= 52; i += 1) await say(alice.page, `filler ${i}`);
    const { page } = bob;
    await openChannel(page, 'general');
    await openChannel(page, 'history');
    await messageRow(page, 'filler 52').waitFor({ timeout: 20_000 });
    await button(page, 'Load older messages').waitFor();
    await button(page, 'Search this channel').click();
    await page.getByPlaceholder("Search this channel's messages...").fill('NEEDLE');
    const result = page.locator('.result', { hasText: 'needle in the haystack' });
    await result.waitFor({ timeout: 30_000 });
    await result.click();
    const target = messageRow(page, 'needle in the haystack');
    await expect.poll(() => target.evaluate((node) => node.classList.contains('highlighted'))).toBe(true);
    await page.getByText('> This is the beginning of the channel.').waitFor();
  });

  it('keeps a reader who scrolled up in place, and follows one at the end', async () => {
    const scroller = bob.page.locator('.timeline .scroller');
    const position = () =>
      scroller.evaluate((node) => ({
        top: node.scrollTop,
        rest: node.scrollHeight - node.scrollTop - node.clientHeight,
      }));
    await scroller.evaluate((node) => node.scrollTo({ top: 200 }));
    await bob.page.waitForTimeout(300);
    const before = await position();
    await say(alice.page, 'while you were reading');
    await messageRow(alice.page, 'while you were reading').waitFor();
    await bob.page.waitForTimeout(500);
    expect((await position()).top).toBe(before.top);

    await scroller.evaluate((node) => node.scrollTo({ top: node.scrollHeight }));
    await bob.page.waitForTimeout(300);
    await say(alice.page, 'now at the end');
    await messageRow(bob.page, 'now at the end').waitFor();
    await expect.poll(async () => (await position()).rest < 80).toBe(true);
  });

  it('holds a sender to the slowmode with the wait shown', { timeout: 120_000 }, async () => {
    const row = channelButton(alice.page, 'general').locator('..');
    await row.hover();
    await alice.page.getByRole('button', { name: 'Slowmode for general' }).click();
    await alice.page.getByRole('button', { name: '30s' }).click();
    await alice.page.getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => alice.page.getByRole('dialog').count()).toBe(0);

    await openChannel(bob.page, 'general');
    // A send goes through first (once any wait left from bob's earlier messages has run out), so
    // the next one meets the full wait.
    const field = bob.page.getByRole('textbox', { name: 'Message' });
    const waitLine = bob.page.getByText(/^> Slowmode: wait \d+s before sending another message here$/);
    for (let accepted = false; !accepted;) {
      await field.fill('first under slowmode');
      await field.press('Enter');
      await expect.poll(async () => (await field.inputValue()) === '' || (await waitLine.count()) > 0).toBe(true);
      accepted = (await waitLine.count()) === 0;
      if (!accepted) await expect.poll(() => waitLine.count(), { timeout: 35_000 }).toBe(0);
    }
    await field.fill('too soon');
    await field.press('Enter');
    await waitLine.waitFor();
    await expect(bob.page.locator('button.send').textContent()).resolves.toMatch(/^\s*\d+s\s*$/);
    expect(await field.inputValue()).toBe('too soon');
  });

  it("shows a later device of one's own that it cannot read what came before it", async () => {
    const later = await openDevice(browser, ui.origin, server.origin, bobPerson);
    try {
      await openChannel(later.page, 'general');
      await messageRow(later.page, '[Sent before this device was added]').first().waitFor({ timeout: 20_000 });
      // Alice's device list for the channel predates the new device: the send is refused once,
      // refetches the devices and goes through.
      await openChannel(alice.page, 'general');
      await say(alice.page, 'welcome, new device');
      await messageRow(later.page, 'welcome, new device').waitFor({ timeout: 20_000 });
      expect(later.problems.list).toEqual([]);
    } finally {
      await later.context.close();
    }
  });

  it('returns a kicked member home with the notice', async () => {
    await api(server.origin, alice.person.token, 'DELETE', `/servers/${serverId}/members/${bobPerson.id}`);
    await bob.page.getByText(`> You were removed from ${serverName}.`).waitFor();
    await bob.page.getByText('> Select a conversation to start chatting').waitFor();
    await expect(bob.page.getByRole('button', { name: serverName }).count()).resolves.toBe(0);
  });
});

async function channelId(name: string): Promise<string> {
  const channels = await api<{ id: string; name: string }[]>(
    server.origin,
    alice.person.token,
    'GET',
    `/servers/${serverId}/channels`,
  );
  return channels.find((channel) => channel.name === name)!.id;
}
