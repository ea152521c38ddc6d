// Outages against the real reference server in Chromium: the server stopped for longer than the
// quick reconnection attempts and started again while another user carried on, a start while it
// is down, a server that accepts the sign-in and never answers, and a connection that dies
// without closing.
import net from 'node:net';
import type { AddressInfo } from 'node:net';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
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
} from '../chat/people';
import { newAccount, registerAccount } from '../support/accounts';
import { launchChromium, watchPage } from '../support/chromium';
import { startGate, type Gate } from '../support/gate';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startUiServer, type UiServer } from '../support/uiServer';

let server: ReferenceServer;
let gate: Gate;
let ui: UiServer;
let browser: Browser;
let alice: Device;
let bob: Device;
let serverId = '';

const connection = (page: Page) => page.locator('.user-footer [aria-live]');
/** How many times the page has seen its gateway close or fail to open. */
const losses = (device: Device) => device.problems.console.filter((line) => line === 'WebSocket disconnected').length;

beforeAll(async () => {
  // Keep-alives every 2 s, so a connection that dies silently is given up within seconds.
  [server, ui, browser] = await Promise.all([
    startReferenceServer({ heartbeatSeconds: 2 }),
    startUiServer(),
    launchChromium(),
  ]);
  // Bob registers first: the server's first account owns the site.
  const bobPerson = await newPerson(server.origin, 'bob');
  const alicePerson = await newPerson(server.origin, 'alice');
  serverId = (await api<{ id: string }>(server.origin, bobPerson.token, 'POST', '/servers', { name: 'Harbour' })).id;
  await api(server.origin, bobPerson.token, 'POST', `/servers/${serverId}/channels`, {
    name: 'general',
    channel_type: 'text',
  });
  const invite = await api<{ code: string }>(
    server.origin,
    bobPerson.token,
    'POST',
    `/servers/${serverId}/invites`,
    {},
  );
  await api(server.origin, alicePerson.token, 'POST', `/invites/${invite.code}`);
  // Alice reaches the server through a gate the suite can cut; Bob directly.
  gate = await startGate(server.port);
  alice = await openDevice(browser, ui.origin, gate.origin, alicePerson);
  bob = await openDevice(browser, ui.origin, server.origin, bobPerson);
});

afterAll(async () => {
  for (const device of [alice, bob]) expect(device?.problems.list ?? []).toEqual([]);
  await browser?.close();
  await Promise.all([server?.stop(), ui?.stop(), gate?.stop()]);
});

describe('outages', () => {
  it('keeps trying past the quick attempts, tells the truth meanwhile, and catches up afterwards', async () => {
    await Promise.all([openChannel(alice.page, 'general'), openChannel(bob.page, 'general')]);
    await expect.poll(() => connection(alice.page).textContent(), { timeout: 20_000 }).toBe('Online');
    await say(alice.page, 'before the outage');
    await messageRow(bob.page, 'before the outage').waitFor({ timeout: 20_000 });

    const lossesBefore = losses(alice);
    await server.halt();
    await expect.poll(() => connection(alice.page).textContent(), { timeout: 20_000 }).toBe('Reconnecting…');
    expect(await button(alice.page, 'Retry now').isVisible()).toBe(true);
    // The loss itself and the five quick attempts (2 + 4 + 6 + 8 + 10 s) have all failed.
    await expect
      .poll(() => losses(alice) - lossesBefore, { timeout: 60_000, interval: 1_000 })
      .toBeGreaterThanOrEqual(6);
    expect(await connection(alice.page).textContent()).toBe('Reconnecting…');

    // The server returns; while Alice cannot reach it yet, Bob adds a channel and a message.
    gate.cut();
    await server.resume();
    await api(server.origin, bob.person.token, 'POST', `/servers/${serverId}/channels`, {
      name: 'news',
      channel_type: 'text',
    });
    await say(bob.page, 'sent during the outage');
    gate.restore();

    // The next later attempt (at most 30 s on) finds the server, and the view catches up.
    await expect.poll(() => connection(alice.page).textContent(), { timeout: 45_000, interval: 500 }).toBe('Online');
    await channelButton(alice.page, 'news').waitFor({ timeout: 20_000 });
    await messageRow(alice.page, 'sent during the outage').waitFor({ timeout: 20_000 });
    expect(await messageRow(alice.page, 'before the outage').count()).toBe(1);
    expect(await button(alice.page, 'Retry now').count()).toBe(0);

    // Live events flow again.
    await say(bob.page, 'after the outage');
    await messageRow(alice.page, 'after the outage').waitFor({ timeout: 20_000 });
  }, 240_000);

  it('a start while the server is down ends, once it is back, where a start with it up begins', async () => {
    await server.halt();
    const lossesBefore = losses(alice);
    await alice.page.reload();
    await expect.poll(() => connection(alice.page).textContent(), { timeout: 20_000 }).toBe('Reconnecting…');
    await expect.poll(() => losses(alice) - lossesBefore, { timeout: 20_000 }).toBeGreaterThanOrEqual(2);
    expect(await alice.page.getByRole('button', { name: 'Harbour', exact: true }).count()).toBe(0);

    // The words and the button share the narrow footer without running into "Logout".
    const retry = await button(alice.page, 'Retry now').boundingBox();
    const logout = await button(alice.page, 'Logout').boundingBox();
    expect(retry!.x + retry!.width).toBeLessThanOrEqual(logout!.x);

    // Right after a failed attempt the next one is seconds away: Retry now does not wait for it.
    const failed = losses(alice);
    await expect.poll(() => losses(alice), { timeout: 20_000 }).toBeGreaterThan(failed);
    await server.resume();
    await button(alice.page, 'Retry now').click();
    await expect.poll(() => connection(alice.page).textContent(), { timeout: 20_000 }).toBe('Online');
    await alice.page.getByRole('button', { name: 'Harbour', exact: true }).waitFor({ timeout: 20_000 });
    await channelButton(alice.page, 'news').waitFor({ timeout: 20_000 });
    await openChannel(alice.page, 'general');
    await messageRow(alice.page, 'after the outage').waitFor({ timeout: 20_000 });
  }, 120_000);

  it('a connection that goes silent without closing is shown as lost, sought again, and caught up on', async () => {
    await openChannel(alice.page, 'general');
    await expect.poll(() => connection(alice.page).textContent(), { timeout: 20_000 }).toBe('Online');
    await say(bob.page, 'before the silence');
    await messageRow(alice.page, 'before the silence').waitFor({ timeout: 20_000 });

    // Alice's socket stays open, but nothing crosses it any more.
    gate.stall();
    await say(bob.page, 'sent into the silence');
    await expect.poll(() => connection(alice.page).textContent(), { timeout: 30_000 }).toBe('Reconnecting…');
    expect(await messageRow(alice.page, 'sent into the silence').count()).toBe(0);

    gate.restore();
    await expect.poll(() => connection(alice.page).textContent(), { timeout: 45_000, interval: 500 }).toBe('Online');
    await messageRow(alice.page, 'sent into the silence').waitFor({ timeout: 20_000 });
    await say(bob.page, 'after the silence');
    await messageRow(alice.page, 'after the silence').waitFor({ timeout: 20_000 });
  }, 120_000);

  it('a server that takes the sign-in and never answers gives up after 30 s, naming its address', async () => {
    const held = new Set<net.Socket>();
    const silent = net.createServer((socket) => {
      held.add(socket);
      socket.on('error', () => undefined);
    });
    await new Promise<void>((resolve) => silent.listen(0, '127.0.0.1', resolve));
    const silentOrigin = `http://127.0.0.1:${(silent.address() as AddressInfo).port}`;
    const account = await registerAccount(server.origin, newAccount('carol'));
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const problems = watchPage(page);
      await page.goto(ui.origin);
      await button(page, 'change').click();
      await page.getByLabel('Server').fill(silentOrigin);
      await page.getByLabel('Email').fill(account.email);
      await page.getByLabel('Password').fill(account.password);
      await button(page, 'Login').click();
      expect(await button(page, 'Processing...').isDisabled()).toBe(true);

      const message = `> The server at ${silentOrigin} did not answer within 30 seconds. Check the address and try again.`;
      await page.getByText(message).waitFor({ timeout: 45_000 });
      expect(await button(page, 'Login').isEnabled()).toBe(true);
      expect(await page.getByLabel('Email').inputValue()).toBe(account.email);

      // The form is usable at once: the right address signs in.
      await button(page, 'change').click();
      await page.getByLabel('Server').fill(server.origin);
      await button(page, 'Login').click();
      await page.getByText('> Select a conversation to start chatting').waitFor({ timeout: 20_000 });
      expect(problems.list).toEqual([]);
    } finally {
      await context.close();
      for (const socket of held) socket.destroy();
      silent.close();
    }
  }, 120_000);
});
