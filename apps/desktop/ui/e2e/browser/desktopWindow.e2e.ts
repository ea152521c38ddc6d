// The same sign-in flow in the real desktop window (WebKit, custom scheme, the host's policy):
// register against the reference server, see a live gateway, sign out, and sign in again through
// the two-factor check.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { enableTwoFactorFor, newAccount } from '../support/accounts';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { nextUnusedCode } from '../support/totp';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { PAGE_WAIT_FOR } from '../window/signedIn';

let server: ReferenceServer;
let session: DesktopSession;

beforeAll(async () => {
  server = await startReferenceServer();
  session = await startDesktopSession();
});
afterAll(async () => {
  await session?.stop();
  await server?.stop();
});

// Page-side helpers, sent as the text of an async function body: fill a field by its label,
// press a button by its name, wait for a text to appear.
const helpers = `
  const byLabel = (text) => [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === text)?.control;
  const fill = (label, value) => {
    const input = byLabel(label);
    if (!input) throw new Error('no field ' + label);
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const press = (name) => {
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
    if (!button) throw new Error('no button ' + name);
    button.click();
  };
  ${PAGE_WAIT_FOR}
  const shows = (text) => document.body.textContent.includes(text);
`;

async function inPage<T>(body: string): Promise<T> {
  return session.driver.run<T>(helpers + body);
}

describe('desktop window', () => {
  it('registers, keeps a live gateway, signs out, and signs in again with a two-factor code', async () => {
    const account = newAccount('window');
    await inPage(`await waitFor(() => shows('Access the network'), 'the sign-in screen');`);

    // Sockets the page opens from now on are remembered, to see the gateway come up.
    const gateway = await inPage<{ url: string; open: boolean }>(`
      const Native = WebSocket;
      const opened = [];
      window.WebSocket = function (...args) { const socket = new Native(...args); opened.push(socket); return socket; };
      Object.assign(window.WebSocket, Native);
      window.WebSocket.prototype = Native.prototype;
      press("Don't have an account? Register");
      await waitFor(() => byLabel('Username'), 'the registration form');
      press('change');
      await waitFor(() => byLabel('Server'), 'the server field');
      fill('Server', ${JSON.stringify(server.origin)});
      fill('Username', ${JSON.stringify(account.username)});
      fill('Email', ${JSON.stringify(account.email)});
      fill('Password', ${JSON.stringify(account.password)});
      press('Register');
      await waitFor(() => shows('Select a conversation to start chatting'), 'the main layout');
      const socket = await waitFor(() => opened.find((s) => s.readyState === Native.OPEN), 'an open gateway');
      return { url: socket.url.replace(/token=.*/, 'token='), open: true };
    `);
    expect(gateway).toEqual({ url: `${server.origin.replace('http', 'ws')}/api/v1/ws?token=`, open: true });

    const token = await inPage<string>(`return localStorage.getItem('token');`);
    const { secret, usedStep } = await enableTwoFactorFor(server.origin, token);

    await inPage(`
      press('Logout');
      await waitFor(() => shows('Access the network'), 'the sign-in screen after sign-out');
      fill('Email', ${JSON.stringify(account.email)});
      fill('Password', ${JSON.stringify(account.password)});
      press('Login');
      await waitFor(() => shows('Two-factor check'), 'the two-factor check');
      fill('Code', ${JSON.stringify(nextUnusedCode(secret, usedStep))});
      press('Verify');
      await waitFor(() => shows('Select a conversation to start chatting'), 'the main layout again');
    `);
    expect(await inPage<string | null>(`return JSON.parse(localStorage.getItem('user')).username;`)).toBe(
      account.username,
    );
  });
});
