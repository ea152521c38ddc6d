// One person reading and writing a channel with a history longer than the window, in headless
// Chromium against the reference server: what a new user meets when the window narrows and
// widens, when a slowmode wait shows, and with the dialogs and per-message actions.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium } from '../support/chromium';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startUiServer, type UiServer } from '../support/uiServer';
import {
  api,
  button,
  channelButton,
  messageRow,
  newPerson,
  openChannel,
  openDevice,
  say,
  type Device,
  type Person,
} from './people';

let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let alice: Device;
let owner: Person;
let page: Page;
let channelId = '';
const HISTORY = 40;

// The window's smallest size (the host refuses to shrink below it): a narrow layout.
const SMALLEST = { width: 760, height: 480 };
const WIDE = { width: 1280, height: 800 };

beforeAll(async () => {
  [server, ui, browser] = await Promise.all([startReferenceServer(), startUiServer(), launchChromium()]);
  // The owner sets the slowmode; the reader, a plain member, is held to it.
  owner = await newPerson(server.origin, 'owner');
  const person = await newPerson(server.origin, 'reader');
  const community = await api<{ id: string }>(server.origin, owner.token, 'POST', '/servers', { name: 'Reading Room' });
  channelId = (
    await api<{ id: string }>(server.origin, owner.token, 'POST', `/servers/${community.id}/channels`, {
      name: 'long',
      channel_type: 'text',
    })
  ).id;
  const invite = await api<{ code: string }>(
    server.origin,
    owner.token,
    'POST',
    `/servers/${community.id}/invites`,
    {},
  );
  await api(server.origin, person.token, 'POST', `/invites/${invite.code}`);
  alice = await openDevice(browser, ui.origin, server.origin, person);
  page = alice.page;
});

afterAll(async () => {
  expect(alice?.problems.list ?? []).toEqual([]);
  await browser?.close();
  await Promise.all([server?.stop(), ui?.stop()]);
});

const scroller = () => page.locator('.timeline .scroller');
/** The message texts drawn in the document, top to bottom. */
const drawnTexts = () => page.locator('[data-message-id] .text').allTextContents();
const restBelow = () => scroller().evaluate((node) => node.scrollHeight - node.scrollTop - node.clientHeight);
/** Whether the row's bottom edge lies inside the timeline's visible part. */
const fullyVisible = (text: string) =>
  messageRow(page, text).evaluate((row) => {
    const box = row.getBoundingClientRect();
    const view = row.closest('.scroller')!.getBoundingClientRect();
    return box.top >= view.top && box.bottom <= view.bottom + 1;
  });

describe('channel view', () => {
  it('writes a history longer than the window', { timeout: 240_000 }, async () => {
    await openChannel(page, 'long');
    for (let i = 1; i <= HISTORY; i += 1) await say(page, `line ${i}`);
    await messageRow(page, `line ${HISTORY}`).waitFor();
  });

  it("names the open channel at the header's start, also after a rename", async () => {
    const title = page.locator('.chat-header .title');
    await expect.poll(() => title.textContent()).toBe('# long');
    await api(server.origin, owner.token, 'PATCH', `/channels/${channelId}`, { name: 'longer' });
    await expect.poll(() => title.textContent()).toBe('# longer');
  });

  it('shows the whole timeline again after going back on a narrow window and widening it', async () => {
    await page.setViewportSize(SMALLEST);
    await button(page, 'Back to channels').click();
    await channelButton(page, 'longer').waitFor();
    await page.waitForTimeout(300);
    await page.setViewportSize(WIDE);
    await messageRow(page, `line ${HISTORY}`).waitFor();
    await expect.poll(async () => (await drawnTexts()).length).toBeGreaterThan(5);
    await expect.poll(() => fullyVisible(`line ${HISTORY}`)).toBe(true);
    // Reading back up brings every earlier line, in order, up to the beginning.
    await scroller().evaluate((node) => node.scrollTo({ top: 0 }));
    await page.getByText('> This is the beginning of the channel.').waitFor();
    await expect.poll(async () => (await drawnTexts())[0]).toBe('line 1');
  });

  it('ends an own send scrolled to the end with the message visible, also under the slowmode notice', async () => {
    await api(server.origin, owner.token, 'PATCH', `/channels/${channelId}/slowmode`, { seconds: 5 });
    const field = page.getByRole('textbox', { name: 'Message' });
    const waitLine = page.getByText(/^> Slowmode: wait \d+s before sending another message here$/);
    // Past any wait left from the lines above, one send goes through and the next meets the wait.
    await page.waitForTimeout(5_500);
    await say(page, 'under the wait');
    await field.fill('too soon');
    await field.press('Enter');
    await waitLine.waitFor();
    await expect.poll(() => fullyVisible('under the wait')).toBe(true);
    await expect.poll(async () => (await restBelow()) < 2).toBe(true);
    await api(server.origin, owner.token, 'PATCH', `/channels/${channelId}/slowmode`, { seconds: 0 });
  });

  it('focuses the channel name field when the create-channel dialog opens', async () => {
    await button(page, 'Create Channel').click();
    await page.getByLabel('Channel Name').waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('channel-name');
    await page.keyboard.type('typed-at-once');
    await expect(page.getByLabel('Channel Name').inputValue()).resolves.toBe('typed-at-once');
    await page.keyboard.press('Escape');
  });

  it('shows one message action bar at a time', async () => {
    const visibleBars = () =>
      page
        .locator('[data-message-id] .actions')
        .evaluateAll((bars) => bars.filter((bar) => getComputedStyle(bar).display !== 'none').length);
    // A bar button keeps the focus after the pointer used it, then the pointer moves on.
    const first = messageRow(page, `line ${HISTORY - 1}`);
    await first.hover();
    await first.getByRole('button', { name: 'Hide' }).focus();
    await messageRow(page, `line ${HISTORY - 3}`).hover();
    await expect.poll(visibleBars).toBe(1);
  });
});
