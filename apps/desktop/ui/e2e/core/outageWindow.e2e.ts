// The real desktop window (WebKitWebDriver under Xvfb) through a server outage longer than the
// quick reconnection attempts: the footer tells the truth throughout, and a channel another user
// made meanwhile is there once the window has its connection back.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { registerAccount, newAccount } from '../support/accounts';
import { startGate, type Gate } from '../support/gate';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { openSignedIn, waitFor } from '../window/signedIn';

let server: ReferenceServer;
let gate: Gate;
let desktop: DesktopSession;

beforeAll(async () => {
  server = await startReferenceServer();
  gate = await startGate(server.port);
  desktop = await startDesktopSession();
});

afterAll(async () => {
  await desktop?.stop();
  await gate?.stop();
  await server?.stop();
});

async function post<T>(path: string, token: string, body?: unknown): Promise<T> {
  const response = await fetch(`${server.origin}/api/v1${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  expect(response.ok).toBe(true);
  return (await response.json()) as T;
}

const connection = `document.querySelector('.user-footer [aria-live]')?.textContent`;
const channelButton = (name: string) =>
  `[...document.querySelectorAll('.sidebar .channel')].find((b) => b.querySelector('.name')?.textContent === ${JSON.stringify(name)})`;

describe('a server outage in the desktop window', () => {
  it('shows the outage, keeps trying past the quick attempts, and catches up once back', async () => {
    // Bob owns the server and makes the channel; Alice is at the window.
    const bob = await registerAccount(server.origin, newAccount('bob'));
    const alice = await registerAccount(server.origin, newAccount('alice'));
    const created = await post<{ id: string }>('/servers', bob.token, { name: 'Harbour' });
    await post(`/servers/${created.id}/channels`, bob.token, { name: 'general', channel_type: 'text' });
    const invite = await post<{ code: string }>(`/servers/${created.id}/invites`, bob.token, {});
    // Joining asks for a verified e-mail; the server hands the link out in tests.
    const verification = await post<{ dev_verification_link: string }>('/auth/resend-verification', alice.token);
    expect((await fetch(verification.dev_verification_link)).ok).toBe(true);
    await post(`/invites/${invite.code}`, alice.token);

    const { driver } = desktop;
    await openSignedIn(driver, gate.origin, alice);
    await driver.run(waitFor(`const b = ${channelButton('general')}; if (b) b.click(); return !!b;`, 'the channel'));
    await driver.run(waitFor(`return ${connection} === 'Online';`, 'the connection'));
    // Counts the gateway's attempts from here on.
    await driver.run(`
      const Socket = WebSocket;
      globalThis.__attempts = 0;
      globalThis.WebSocket = class extends Socket {
        constructor(...args) { super(...args); globalThis.__attempts += 1; }
      };`);

    await server.halt();
    await driver.run(waitFor(`return ${connection} === 'Reconnecting…';`, 'the outage to show'));
    expect(
      await driver.run<boolean>(
        `return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Retry now');`,
      ),
    ).toBe(true);
    // Five quick attempts (2 to 10 s apart), then one more after up to 30 s: it has not given up.
    await expect
      .poll(() => driver.run<number>(`return globalThis.__attempts;`), { timeout: 90_000, interval: 500 })
      .toBeGreaterThanOrEqual(6);
    expect(await driver.run<string>(`return ${connection};`)).toBe('Reconnecting…');

    gate.cut();
    await server.resume();
    await post(`/servers/${created.id}/channels`, bob.token, { name: 'news', channel_type: 'text' });
    gate.restore();

    await expect
      .poll(() => driver.run<string>(`return ${connection};`), { timeout: 45_000, interval: 500 })
      .toBe('Online');
    await driver.run(waitFor(`return !!${channelButton('news')};`, 'the channel made during the outage'));
  }, 240_000);
});
