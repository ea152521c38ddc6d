// The signed-out face and the shell in headless Chromium: the built page served under the host's
// Content-Security-Policy, talking to the reference server on loopback.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { enableTwoFactorFor, newAccount, registerAccount, signInAnswer } from '../support/accounts';
import { launchChromium, watchPage, type PageProblems } from '../support/chromium';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { nextUnusedCode } from '../support/totp';
import { startUiServer, type UiServer } from '../support/uiServer';

let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

beforeAll(async () => {
  // One at a time, so that whatever did start is stopped below when a later start fails.
  ui = await startUiServer();
  browser = await launchChromium();
  server = await startReferenceServer();
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([server?.stop(), ui?.stop()]);
});
beforeEach(async () => {
  context = await browser.newContext();
  page = await context.newPage();
  problems = watchPage(page);
  await page.goto(ui.origin);
});
afterEach(async () => {
  expect(problems.list).toEqual([]);
  await context.close();
});

const title = (text: string) => page.getByRole('heading', { level: 2, name: `> ${text}` });
const button = (name: string) => page.getByRole('button', { name, exact: true });
const errorLine = () => page.locator('.error-line');

async function chooseServer(address: string): Promise<void> {
  await button('change').click();
  await page.getByLabel('Server').fill(address);
}

async function signInForm(email: string, password: string): Promise<void> {
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password').fill(password);
  await button('Login').click();
}

async function expectMainLayout(username: string): Promise<void> {
  await page.getByText('> Select a conversation to start chatting').waitFor();
  await expect(page.locator('.user-footer').textContent()).resolves.toContain(username);
}

describe('sign-in screen', () => {
  it('shows the sign-in, registration and reset forms with their texts', async () => {
    await page.getByRole('heading', { level: 1, name: 'Tesmora' }).waitFor();
    await title('Access the network').waitFor();
    await page.getByText('Server: http://localhost:3001').waitFor();
    expect(await page.getByLabel('Password').getAttribute('placeholder')).toBe('••••••••');
    expect(await button('Login').isVisible()).toBe(true);
    expect(await page.getByLabel('Username').count()).toBe(0);

    await button("Don't have an account? Register").click();
    await title('Join the network').waitFor();
    expect(await page.getByLabel('Username').getAttribute('placeholder')).toBe('your_username');
    expect(await button('Register').isVisible()).toBe(true);
    expect(await button('Forgot password?').count()).toBe(0);

    await button('Already have an account? Login').click();
    await page.getByLabel('Email').fill('someone@example.org');
    await button('Forgot password?').click();
    await title('Reset your password').waitFor();
    await page.getByText("Enter your account's email and we'll send a link to reset your password.").waitFor();
    expect(await page.getByLabel('Email').inputValue()).toBe('someone@example.org');
    await button('Back to login').click();
    await title('Access the network').waitFor();
  });

  it('changes the server address, registers, shows the main layout with a live gateway, and signs out', async () => {
    const account = newAccount('browser');
    await button("Don't have an account? Register").click();
    await page.getByLabel('Username').fill(account.username);
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);

    await chooseServer('ftp://files.example.org');
    await button('Register').click();
    await expect(errorLine().textContent()).resolves.toBe('> The server address must start with http:// or https://');

    await page.getByLabel('Server').fill(`${server.origin}/some/path?q=1`);
    await button('Register').click();
    await expectMainLayout(account.username);
    expect(await page.evaluate(() => localStorage.getItem('tesmora_server_url'))).toBe(server.origin);
    await expect.poll(() => problems.console.includes('WebSocket connected'), { timeout: 10_000 }).toBe(true);

    await button('Logout').click();
    await title('Access the network').waitFor();
    await page.getByText(`Server: ${server.origin}`).waitFor();
    expect(await page.evaluate(() => [localStorage.getItem('token'), localStorage.getItem('user')])).toEqual([
      null,
      null,
    ]);
  });

  it("shows the server's own text for a wrong password, then signs in", async () => {
    const account = await registerAccount(server.origin, newAccount('wrongpw'));
    const refusal = (await (await signInAnswer(server.origin, account.email, 'not-it')).json()) as { error: string };

    await chooseServer(server.origin);
    await signInForm(account.email, 'not-it');
    await expect(errorLine().textContent()).resolves.toBe(`> ${refusal.error}`);
    expect(await page.getByLabel('Email').inputValue()).toBe(account.email);

    await page.getByLabel('Password').fill(account.password);
    await button('Login').click();
    await expectMainLayout(account.username);
  });

  it('asks for the two-factor code and signs in with it', async () => {
    const account = await registerAccount(server.origin, newAccount('twofa'));
    const { secret, usedStep } = await enableTwoFactorFor(server.origin, account.token);

    await chooseServer(server.origin);
    await signInForm(account.email, account.password);
    await title('Two-factor check').waitFor();
    await page.getByText('Enter the 6-digit code from your authenticator app, or one of your backup codes.').waitFor();
    expect(await page.evaluate(() => localStorage.getItem('token'))).toBeNull();

    await button('Back to login').click();
    await title('Access the network').waitFor();
    expect(await page.getByLabel('Email').inputValue()).toBe('');

    await signInForm(account.email, account.password);
    await page.getByLabel('Code').fill('000000');
    await button('Verify').click();
    await errorLine().waitFor();

    await page.getByLabel('Code').fill(nextUnusedCode(secret, usedStep));
    await button('Verify').click();
    await expectMainLayout(account.username);
  });

  it('requests a password reset and offers the development link', async () => {
    const account = await registerAccount(server.origin, newAccount('reset'));
    await chooseServer(server.origin);
    await page.getByLabel('Email').fill(account.email);
    await button('Forgot password?').click();
    await button('Send reset link').click();
    await page
      .getByText('If an account exists for that email, a password reset link has been sent.', { exact: false })
      .waitFor();
    const link = page.getByRole('link', { name: '[dev] Open reset link' });
    expect(await link.getAttribute('href')).toMatch(new RegExp(`^${server.origin}/`));
    expect(await link.getAttribute('rel')).toContain('noreferrer');
  });

  it('a session the server refuses on the gateway returns to sign-in with the reason', async () => {
    const account = newAccount('forced');
    await button("Don't have an account? Register").click();
    await chooseServer(server.origin);
    await page.getByLabel('Username').fill(account.username);
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);
    await button('Register').click();
    await expectMainLayout(account.username);

    // A token the page reads as fresh but whose signature the server refuses: the gateway is closed
    // with 4001 and the page reloads into the sign-in screen with the server's reason.
    await page.evaluate(() => {
      const part = (v: unknown) => btoa(JSON.stringify(v)).replace(/=+$/, '');
      const exp = Math.floor(Date.now() / 1000) + 3600;
      localStorage.setItem('token', `${part({ alg: 'HS256' })}.${part({ sub: 'x', exp })}.AAAA`);
    });
    await page.reload();
    await title('Access the network').waitFor({ timeout: 15_000 });
    await errorLine().waitFor();
    expect(await page.evaluate(() => localStorage.getItem('user'))).toBeNull();
  });
});
