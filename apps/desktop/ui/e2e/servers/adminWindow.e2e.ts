// The member list, a profile and the server settings in the real window (WebKitWebDriver under
// Xvfb), and an invite code copied with a real click lands on the system clipboard: pasting it
// with Control+V into the join field gives the code back.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, newPerson, type Person } from '../chat/people';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { openSignedIn, waitFor } from '../window/signedIn';

let server: ReferenceServer;
let desktop: DesktopSession;
let owner: Person;
let pia: Person;
let inviteCode = '';

beforeAll(async () => {
  [server, desktop] = await Promise.all([startReferenceServer(), startDesktopSession()]);
  owner = await newPerson(server.origin, 'owner');
  pia = await newPerson(server.origin, 'pia');
  const { id } = await api<{ id: string }>(server.origin, owner.token, 'POST', '/servers', { name: 'Window Hall' });
  await api(server.origin, owner.token, 'POST', `/servers/${id}/channels`, { name: 'general' });
  inviteCode = (await api<{ code: string }>(server.origin, owner.token, 'POST', `/servers/${id}/invites`, {})).code;
  await api(server.origin, pia.token, 'POST', `/invites/${inviteCode}`);
});

afterAll(async () => {
  await desktop?.stop();
  await server?.stop();
});

const byText = (selector: string, text: string) =>
  `[...document.querySelectorAll(${JSON.stringify(selector)})].find((node) => node.textContent.trim() === ${JSON.stringify(text)})`;
const clickText = (selector: string, text: string) =>
  waitFor(`const n = ${byText(selector, text)}; n?.click(); return !!n;`, text);

describe('server administration in the desktop window', () => {
  it('opens the member list, a profile and the settings, and copies an invite code', async () => {
    const { driver } = desktop;
    const login = (await (
      await fetch(`${server.origin}/api/v1/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: owner.email, password: owner.password }),
      })
    ).json()) as { token: string; refresh_token: string; user: unknown };
    await openSignedIn(driver, server.origin, {
      token: login.token,
      refreshToken: login.refresh_token,
      user: login.user,
    });

    await driver.run(clickText('.sidebar .channel .name', 'general'));
    await driver.run(clickText('button', 'Members'));
    await driver.run(waitFor(`return !!${byText('h2', '> Members — 2')};`, 'the member list'));
    await driver.run(
      waitFor(
        `const row = document.querySelector('[aria-label="View ${pia.username}\\'s profile"]'); row?.click(); return !!row;`,
        'the row',
      ),
    );
    const card = await driver.run<string>(
      waitFor(
        `const h = ${byText('h2', '> User Profile')}; return h && h.closest('[role=dialog]').textContent;`,
        'the profile',
      ),
    );
    expect(card).toContain(pia.username);
    expect(card).toContain(`${pia.id.slice(0, 8)}...`);
    await driver.run(`document.querySelector('[aria-label="Close profile"]').click();`);

    await driver.run(clickText('button', 'Server Settings'));
    await driver.run(waitFor(`return !!${byText('h2', '> Server Settings')};`, 'the settings'));
    await driver.run(clickText('[role=tab]', 'Invites'));
    await driver.run(waitFor(`return !!${byText('code', inviteCode)};`, 'the invite'));
    expect(await driver.run<boolean>('return isSecureContext && !!navigator.clipboard;')).toBe(true);
    await driver.click('.record-list li button');
    await driver.run(waitFor(`return !!${byText('.record-list li button', 'Copied')};`, 'Copied'));

    // The code is on the system clipboard: paste it into the join field with the keyboard.
    await driver.run(`document.querySelector('[aria-label="Close settings"]').click();`);
    await driver.run(waitFor(`return !document.querySelector('[role=dialog]');`, 'the settings to close'));
    await driver.run(`document.querySelector('[aria-label="Create or join a server"]').click();`);
    await driver.run(clickText('[role=tab]', 'Join'));
    await driver.click('#invite-code');
    await driver.sendKeys(await driver.findElement('#invite-code'), '\uE009v\uE000');
    expect(await driver.run<string>(`return document.querySelector('#invite-code').value;`)).toBe(inviteCode);
  });
});
