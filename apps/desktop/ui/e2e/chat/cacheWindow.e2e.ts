// The real desktop window (WebKitWebDriver under Xvfb): sign in, open a channel (then a direct
// conversation), send a message, restart the program, and it opens from the encrypted local cache
// before the server has answered for its messages.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { newAccount, registerAccount } from '../support/accounts';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { hostBinary, startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { openSignedIn, waitFor } from '../window/signedIn';
import { WebDriverSession } from '../window/webdriver';
import { startHoldingProxy, type HoldingProxy } from './holdingProxy';

let server: ReferenceServer;
let proxy: HoldingProxy;
let desktop: DesktopSession;
let restarted: WebDriverSession | null = null;
let account: Awaited<ReturnType<typeof registerAccount>>;

beforeAll(async () => {
  server = await startReferenceServer();
  proxy = await startHoldingProxy(server.origin);
  desktop = await startDesktopSession();
});

afterAll(async () => {
  await restarted?.end().catch(() => undefined);
  await desktop?.stop();
  await proxy?.stop();
  await server?.stop();
});

async function post<T>(path: string, token: string, body: unknown): Promise<T> {
  const response = await fetch(`${server.origin}/api/v1${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
  });
  expect(response.ok).toBe(true);
  return (await response.json()) as T;
}

const sendText = (text: string) => `
  const field = document.querySelector('input[aria-label="Message"]');
  field.value = ${JSON.stringify(text)};
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.form.requestSubmit();`;
const composerReady = waitFor(
  `const f = document.querySelector('input[aria-label="Message"]'); return !!f && !f.disabled;`,
  'the composer',
);
/** The cached rows of a table once there are any, read through the host's database command. */
const cachedRows = (table: string) =>
  waitFor(
    `const list = await globalThis.__TESMORA_HOST__.invoke('plugin:sql|select', {
       db: 'sqlite:message-cache.db', query: 'SELECT content FROM ${table}', values: [] });
     return list.length > 0 ? list : null;`,
    `the cached row in ${table}`,
  );
/** Restarts the program against the same WebDriver service. */
async function restart(current: WebDriverSession): Promise<WebDriverSession> {
  const driverUrl = (current as unknown as { base: string }).base;
  await current.end();
  return WebDriverSession.start(driverUrl, hostBinary());
}

const channelButton = `[...document.querySelectorAll('.sidebar .channel')].find((b) => b.querySelector('.name')?.textContent === 'general')`;
const messageText = (text: string) =>
  `[...document.querySelectorAll('[data-message-id] .text')].some((node) => node.textContent.trim() === ${JSON.stringify(text)})`;

describe('local message cache in the desktop window', () => {
  it('reopens a channel from the encrypted cache after a restart', async () => {
    account = await registerAccount(server.origin, newAccount('window'));
    const created = await post<{ id: string }>('/servers', account.token, { name: 'Window Club' });
    await post(`/servers/${created.id}/channels`, account.token, { name: 'general', channel_type: 'text' });

    const { driver } = desktop;
    await openSignedIn(driver, proxy.origin, account);

    await driver.run(waitFor(`const b = ${channelButton}; if (b) b.click(); return !!b;`, 'the channel'));
    await driver.run(composerReady);
    await driver.run(sendText('kept on this device'));
    await driver.run(waitFor(`return ${messageText('kept on this device')};`, 'the sent message'));

    // The write-back is in the background: wait for the row, sealed, in the host's database.
    const rows = await driver.run<{ content: string }[]>(cachedRows('cached_channel_messages'));
    expect(rows).toHaveLength(1);
    expect(rows[0].content).not.toContain('kept on this device');

    // Restart the program with the server holding back every message list.
    proxy.hold((method, path) => method === 'GET' && /^\/api\/v1\/channels\/[^/]+\/messages$/.test(path));
    restarted = await restart(driver);
    await restarted.run(
      waitFor(`return document.readyState === 'complete' && !!globalThis.__TESMORA_HOST__;`, 'the page'),
    );
    await restarted.run(
      waitFor(`const b = ${channelButton}; if (b) b.click(); return !!b;`, 'the channel after the restart'),
    );
    await restarted.run(waitFor(`return ${messageText('kept on this device')};`, 'the cached message'));
    expect(await restarted.run<boolean>(`return document.body.textContent.includes('> Loading messages...');`)).toBe(
      true,
    );

    proxy.release();
    await restarted.run(
      waitFor(`return !document.body.textContent.includes('> Loading messages...');`, 'the network page'),
    );
    expect(await restarted.run<boolean>(`return ${messageText('kept on this device')};`)).toBe(true);
  });

  it('reopens a direct conversation from the encrypted cache after a restart', async () => {
    // The partner has a device (registered here through the API), so the window may write to them.
    const partner = await registerAccount(server.origin, newAccount('partner'));
    const key = Buffer.from(crypto.getRandomValues(new Uint8Array(32))).toString('base64');
    await post('/users/me/devices', partner.token, { public_key: key, device_label: 'elsewhere' });
    await post('/conversations', account.token, { participant_id: (partner.user as { id: string }).id });
    const row = `[...document.querySelectorAll('.conversation')].find((b) => b.querySelector('.name')?.textContent === ${JSON.stringify(partner.username)})`;
    const openConversation = waitFor(
      `document.querySelector('button[aria-label="Direct Messages"]')?.click(); const b = ${row}; if (b) b.click(); return !!b;`,
      'the conversation',
    );

    let driver = restarted!;
    await driver.run(openConversation);
    await driver.run(composerReady);
    await driver.run(sendText('kept between us'));
    await driver.run(waitFor(`return ${messageText('kept between us')};`, 'the sent direct message'));
    const rows = await driver.run<{ content: string }[]>(cachedRows('cached_conversation_messages'));
    expect(rows).toHaveLength(1);
    expect(rows[0].content).not.toContain('kept between us');

    proxy.hold((method, path) => method === 'GET' && /^\/api\/v1\/conversations\/[^/]+\/messages$/.test(path));
    restarted = null;
    driver = await restart(driver);
    restarted = driver;
    await driver.run(
      waitFor(`return document.readyState === 'complete' && !!globalThis.__TESMORA_HOST__;`, 'the page'),
    );
    await driver.run(openConversation);
    await driver.run(waitFor(`return ${messageText('kept between us')};`, 'the cached direct message'));
    expect(await driver.run<boolean>(`return document.body.textContent.includes('> Loading messages...');`)).toBe(true);

    proxy.release();
    await driver.run(
      waitFor(`return !document.body.textContent.includes('> Loading messages...');`, 'the network page'),
    );
    expect(await driver.run<boolean>(`return ${messageText('kept between us')};`)).toBe(true);
  });
});
