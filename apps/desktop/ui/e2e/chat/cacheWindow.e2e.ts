// The real desktop window (WebKitWebDriver under Xvfb): sign in, open a channel, send a message,
// restart the program, and the channel opens from the encrypted local cache before the server
// has answered for its messages.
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

const channelButton = `[...document.querySelectorAll('.sidebar .channel')].find((b) => b.querySelector('.name')?.textContent === 'general')`;
const messageText = (text: string) =>
  `[...document.querySelectorAll('[data-message-id] .text')].some((node) => node.textContent.trim() === ${JSON.stringify(text)})`;

describe('local message cache in the desktop window', () => {
  it('reopens a channel from the encrypted cache after a restart', async () => {
    const account = await registerAccount(server.origin, newAccount('window'));
    const created = await post<{ id: string }>('/servers', account.token, { name: 'Window Club' });
    await post(`/servers/${created.id}/channels`, account.token, { name: 'general', channel_type: 'text' });

    const { driver } = desktop;
    await openSignedIn(driver, proxy.origin, account);

    await driver.run(waitFor(`const b = ${channelButton}; if (b) b.click(); return !!b;`, 'the channel'));
    await driver.run(
      waitFor(`const f = document.querySelector('input[aria-label="Message"]'); return !!f && !f.disabled;`, 'the composer'),
    );
    await driver.run(`
      const field = document.querySelector('input[aria-label="Message"]');
      field.value = 'kept on this device';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.form.requestSubmit();`);
    await driver.run(waitFor(`return ${messageText('kept on this device')};`, 'the sent message'));

    // The write-back is in the background: wait for the row, sealed, in the host's database.
    const rows = await driver.run<{ content: string }[]>(
      waitFor(
        `const list = await globalThis.__TESMORA_HOST__.invoke('plugin:sql|select', {
           db: 'sqlite:message-cache.db', query: 'SELECT content FROM cached_channel_messages', values: [] });
         return list.length > 0 ? list : null;`,
        'the cached row',
      ),
    );
    expect(rows).toHaveLength(1);
    expect(rows[0].content).not.toContain('kept on this device');

    // Restart the program with the server holding back every message list.
    proxy.hold((method, path) => method === 'GET' && /^\/api\/v1\/channels\/[^/]+\/messages$/.test(path));
    const driverUrl = (driver as unknown as { base: string }).base;
    await driver.end();
    restarted = await WebDriverSession.start(driverUrl, hostBinary());
    await restarted.run(waitFor(`return document.readyState === 'complete' && !!globalThis.__TESMORA_HOST__;`, 'the page'));
    await restarted.run(waitFor(`const b = ${channelButton}; if (b) b.click(); return !!b;`, 'the channel after the restart'));
    await restarted.run(waitFor(`return ${messageText('kept on this device')};`, 'the cached message'));
    expect(await restarted.run<boolean>(`return document.body.textContent.includes('> Loading messages...');`)).toBe(true);

    proxy.release();
    await restarted.run(waitFor(`return !document.body.textContent.includes('> Loading messages...');`, 'the network page'));
    expect(await restarted.run<boolean>(`return ${messageText('kept on this device')};`)).toBe(true);
  });
});
