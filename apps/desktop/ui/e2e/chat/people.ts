// Signed-in people in headless Chromium: each browser context is one device of one account.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { expect } from 'vitest';
import { newAccount } from '../support/accounts';
import { launchChromium, watchPage, type PageProblems } from '../support/chromium';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startUiServer, type UiServer } from '../support/uiServer';

export interface Person {
  username: string;
  email: string;
  password: string;
  id: string;
  token: string;
}

export interface Device {
  person: Person;
  context: BrowserContext;
  page: Page;
  problems: PageProblems;
  /** Texts of the native alerts the page raised; confirms are accepted. */
  alerts: string[];
}

/** Registers an account and follows its e-mail verification link (the server hands it out in tests). */
export async function newPerson(origin: string, prefix: string): Promise<Person> {
  const account = newAccount(prefix);
  const response = await fetch(`${origin}/api/v1/auth/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(account),
  });
  const answer = (await response.json()) as { token: string; user: { id: string }; dev_verification_link?: string };
  expect(response.ok && !!answer.dev_verification_link).toBe(true);
  expect((await fetch(answer.dev_verification_link!)).ok).toBe(true);
  return { ...account, id: String(answer.user.id), token: answer.token };
}

export interface SignInAnswer {
  token: string;
  refresh_token: string;
  user: unknown;
}

export async function signInThroughApi(serverOrigin: string, person: Person): Promise<SignInAnswer> {
  const response = await fetch(`${serverOrigin}/api/v1/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: person.email, password: person.password }),
  });
  return (await response.json()) as SignInAnswer;
}

/**
 * Opens the app in a fresh context (a new device) already signed in as the person; `initScript`
 * runs in the page before its own scripts.
 */
export async function openDevice(
  browser: Browser,
  uiOrigin: string,
  serverOrigin: string,
  person: Person,
  initScript?: string,
): Promise<Device> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const problems = watchPage(page);
  const alerts: string[] = [];
  page.on('dialog', (dialog) => {
    if (dialog.type() === 'alert') alerts.push(dialog.message());
    void dialog.accept();
  });
  await page.goto(uiOrigin);
  // The session the sign-in screen would store; the sign-in itself is covered by its own suite.
  const login = await signInThroughApi(serverOrigin, person);
  await page.evaluate(
    ([server, answer]) => {
      localStorage.setItem('tesmora_server_url', server);
      localStorage.setItem('token', answer.token);
      localStorage.setItem('refresh_token', answer.refresh_token);
      localStorage.setItem('user', JSON.stringify(answer.user));
    },
    [serverOrigin, login] as const,
  );
  await page.reload();
  return { person, context, page, problems, alerts };
}

export async function api<T = Record<string, unknown>>(
  origin: string,
  token: string,
  method: string,
  path: string,
  body?: unknown,
): Promise<T> {
  const response = await fetch(`${origin}/api/v1${path}`, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = (await response.json().catch(() => ({}))) as T;
  expect(response.ok, `${method} ${path} → ${response.status} ${JSON.stringify(answer)}`).toBe(true);
  return answer;
}

// Locators shared by the suites.
export const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
export const messageRow = (page: Page, text: string) =>
  page.locator('[data-message-id]').filter({ has: page.locator('.text', { hasText: text }) });
export const channelButton = (page: Page, name: string) =>
  page.locator('.sidebar .channel').filter({ has: page.locator('.name', { hasText: new RegExp(`^${name}$`) }) });

export async function openChannel(page: Page, name: string): Promise<void> {
  await channelButton(page, name).click();
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  await expect.poll(() => page.getByRole('textbox', { name: 'Message' }).isEnabled(), { timeout: 20_000 }).toBe(true);
}

/** Types and sends a message, waiting until the send has finished. */
export async function say(page: Page, text: string): Promise<void> {
  const field = page.getByRole('textbox', { name: 'Message' });
  await field.fill(text);
  await field.press('Enter');
  await expect.poll(() => field.inputValue(), { timeout: 20_000 }).toBe('');
}

export interface TwoPeople {
  server: ReferenceServer;
  ui: UiServer;
  browser: Browser;
  alice: Device;
  bob: Device;
}

/**
 * The reference server, the built page and Chromium, with alice and bob signed in on a device
 * each. Accounts are made one after the other: the server's first account owns the site and
 * outranks everyone, so alice is always above bob.
 */
export async function startTwoPeople(): Promise<TwoPeople> {
  const [server, ui, browser] = await Promise.all([startReferenceServer(), startUiServer(), launchChromium()]);
  const a = await newPerson(server.origin, 'alice');
  const b = await newPerson(server.origin, 'bob');
  const [alice, bob] = await Promise.all([
    openDevice(browser, ui.origin, server.origin, a),
    openDevice(browser, ui.origin, server.origin, b),
  ]);
  return { server, ui, browser, alice, bob };
}

/** Checks that neither page met a policy refusal or an uncaught error, then stops everything. */
export async function stopTwoPeople(world: TwoPeople | undefined): Promise<void> {
  for (const device of [world?.alice, world?.bob]) expect(device?.problems.list ?? []).toEqual([]);
  await world?.browser.close();
  await Promise.all([world?.server.stop(), world?.ui.stop()]);
}
