// Start-up of the real desktop window, from asking for the program to start until:
//  - the sign-in screen is painted (its first contentful paint);
//  - signed in, the channel used last is painted from the encrypted local cache (the bench opens
//    that channel as soon as its button appears, as the user would);
// beside the floor: a minimal WebKitGTK program showing one line of text, timed the same way.
// Every program is started through WebKitWebDriver on a private display; the median and the best
// of several starts are printed. Goal: the sign-in screen within 500 ms.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { newAccount } from '../../apps/desktop/ui/e2e/support/accounts';
import { buildDir } from '../../apps/desktop/ui/e2e/support/paths';
import { startReferenceServer } from '../../apps/desktop/ui/e2e/support/referenceServer';
import { hostBinary, startDesktopSession, type DesktopSession } from '../../apps/desktop/ui/e2e/window/desktopSession';
import { WebDriverSession } from '../../apps/desktop/ui/e2e/window/webdriver';

const ROUNDS = process.argv.includes('--quick') ? 2 : 7;
const PAGE_URL = 'tesmora://app/index.html';

// In the page: when its navigation started and when it first painted content, as epoch times.
const FIRST_PAINT = `
  for (;;) {
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
    if (paint) return { navigation: performance.timeOrigin, paint: performance.timeOrigin + paint.startTime };
    await new Promise((resolve) => setTimeout(resolve, 10));
  }`;

interface Paint {
  navigation: number;
  paint: number;
}

/** Launch to paint, and the page's own part of it (from its navigation to the paint). */
class PaintTimes {
  total: number[] = [];
  page: number[] = [];

  add(launchedAt: number, { navigation, paint }: Paint): void {
    this.total.push(paint - launchedAt);
    this.page.push(paint - navigation);
  }

  print(label: string): void {
    summary(label, this.total);
    summary(`${label}, from the page's navigation`, this.page);
  }
}

// In the page: opens the channel once its button shows and answers when the cached message is on
// screen (after the frame that shows it).
const CACHED_CHANNEL = `
  const deadline = Date.now() + 30000;
  for (;;) {
    const shown = [...document.querySelectorAll('[data-message-id] .text')].some((n) => n.textContent.trim() === 'from the cache');
    if (shown) {
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return Date.now();
    }
    const button = [...document.querySelectorAll('.sidebar .channel')].find((b) => b.querySelector('.name')?.textContent === 'general');
    if (button && !button.getAttribute('aria-current')) button.click();
    if (Date.now() > deadline) throw new Error('the cached channel did not show');
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }`;

function summary(label: string, samples: number[]): void {
  const sorted = [...samples].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`startup bench: ${label}: median ${median.toFixed(0)} ms, best ${sorted[0].toFixed(0)} ms (${samples.length} starts)`);
}

/** Starts the program again on the session's display and answers when it was asked to. */
async function restart(session: DesktopSession, binary: string): Promise<{ driver: WebDriverSession; launchedAt: number }> {
  await session.driver.end().catch(() => undefined);
  const launchedAt = Date.now();
  session.driver = await WebDriverSession.start(session.driverUrl, binary);
  return { driver: session.driver, launchedAt };
}

async function call<T>(origin: string, token: string, route: string, body: unknown): Promise<T> {
  const response = await fetch(`${origin}/api/v1${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`POST ${route} → ${response.status} ${await response.text()}`);
  return (await response.json()) as T;
}

/** Signs in, opens the channel, sends one message and waits until it is in the local cache. */
async function prepareCachedChannel(driver: WebDriverSession, origin: string): Promise<void> {
  const account = await call<{ token: string; refresh_token: string; user: unknown }>(origin, '', '/auth/register', newAccount('startup'));
  const created = await call<{ id: string }>(origin, account.token, '/servers', { name: 'Startup Club' });
  await call(origin, account.token, `/servers/${created.id}/channels`, { name: 'general', channel_type: 'text' });
  await driver.run(`
    localStorage.setItem('token', ${JSON.stringify(account.token)});
    localStorage.setItem('refresh_token', ${JSON.stringify(account.refresh_token)});
    localStorage.setItem('user', ${JSON.stringify(JSON.stringify(account.user))});`);
  await driver.navigate(PAGE_URL);
  await driver.run(`
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    for (;;) {
      const button = [...document.querySelectorAll('.sidebar .channel')].find((b) => b.querySelector('.name')?.textContent === 'general');
      const field = document.querySelector('input[aria-label="Message"]');
      if (field && !field.disabled) break;
      if (button) button.click();
      await sleep(100);
    }
    const field = document.querySelector('input[aria-label="Message"]');
    field.value = 'from the cache';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.form.requestSubmit();
    for (;;) {
      const rows = await globalThis.__TESMORA_HOST__.invoke('plugin:sql|select', {
        db: 'sqlite:message-cache.db', query: 'SELECT id FROM cached_channel_messages', values: [] });
      if (rows.length > 0) return;
      await sleep(100);
    }`);
}

export async function main(): Promise<number> {
  let floorBinary: string;
  try {
    hostBinary();
    floorBinary = path.join(buildDir(), 'bench/startup_minimal_page');
    if (!existsSync(floorBinary)) throw new Error(`${floorBinary} is not built`);
  } catch (error) {
    console.log(`startup bench skipped: ${(error as Error).message}`);
    return 0;
  }

  const floor = await startDesktopSession({ binary: floorBinary });
  const floorTimes = new PaintTimes();
  try {
    for (let round = 0; round < ROUNDS; round += 1) {
      const { driver, launchedAt } = round === 0 ? floor : await restart(floor, floorBinary);
      floorTimes.add(launchedAt, await driver.run<Paint>(FIRST_PAINT));
    }
  } finally {
    await floor.stop();
  }

  const server = await startReferenceServer();
  const desktop = await startDesktopSession();
  const signInTimes = new PaintTimes();
  const cachedTimes: number[] = [];
  try {
    await desktop.driver.run(`localStorage.setItem('tesmora_server_url', ${JSON.stringify(server.origin)});`);
    for (let round = 0; round < ROUNDS; round += 1) {
      const { driver, launchedAt } = await restart(desktop, hostBinary());
      signInTimes.add(launchedAt, await driver.run<Paint>(FIRST_PAINT));
    }
    await prepareCachedChannel(desktop.driver, server.origin);
    for (let round = 0; round < ROUNDS; round += 1) {
      const { driver, launchedAt } = await restart(desktop, hostBinary());
      cachedTimes.push((await driver.run<number>(CACHED_CHANNEL)) - launchedAt);
    }
  } finally {
    await desktop.stop();
    await server.stop();
  }

  floorTimes.print('minimal WebKitGTK page painted (floor)');
  signInTimes.print('sign-in screen painted (goal ≤ 500 ms)');
  summary('signed in, last channel shown from the cache', cachedTimes);
  return 0;
}
