// Drives call peers in different pages (Chromium, desktop windows) from the test and relays their
// signalling, optionally holding descriptions back so candidates arrive first.
import { launchChromiumWithFakeDevices } from './fakeDevices';
import { installPeerHarness, type PeerOptions, type PeerSummary } from './peerHarness';
import type { Browser, Page } from 'playwright-core';
import type { WebDriverSession } from '../window/webdriver';

type Message = { description?: unknown; candidate?: unknown };

export interface Peer {
  name: string;
  /** Runs an async function body in the page with `__peer` in scope. */
  run<T>(body: string): Promise<T>;
}

const HARNESS = `(${installPeerHarness.toString()})();`;

export async function windowPeer(name: string, driver: WebDriverSession): Promise<Peer> {
  await driver.run(`${HARNESS} return true;`);
  return { name, run: (body) => driver.run(`const __peer = globalThis.__peer; ${body}`) };
}

export async function chromiumPeer(name: string, browser: Browser): Promise<Peer & { page: Page }> {
  const page = await browser.newPage();
  // A secure origin of its own, with nothing in it but the harness.
  await page.route('http://localhost/', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><body></body>' }),
  );
  await page.goto('http://localhost/');
  await page.evaluate(HARNESS);
  return {
    name,
    page,
    run: (body) => page.evaluate(`(async () => { const __peer = globalThis.__peer; ${body} })()`),
  };
}

export { launchChromiumWithFakeDevices };

export const start = (peer: Peer, options: PeerOptions) => peer.run(`await __peer.start(${JSON.stringify(options)});`);
export const summary = (peer: Peer) => peer.run<PeerSummary>('return __peer.summary();');

/** Relays every message between the two peers until `done` holds (or the time runs out). */
export async function relay(
  a: Peer,
  b: Peer,
  done: () => Promise<boolean>,
  { ms = 20_000, candidatesFirst = false } = {},
): Promise<boolean> {
  const end = Date.now() + ms;
  const held = new Map<Peer, Message[]>([
    [a, []],
    [b, []],
  ]);
  while (Date.now() < end) {
    for (const [from, to] of [
      [a, b],
      [b, a],
    ] as const) {
      const messages = await from.run<Message[]>('return __peer.drain();');
      const queue = held.get(to)!;
      queue.push(...messages);
      // With candidatesFirst, the candidates of a batch overtake its descriptions.
      const ordered = candidatesFirst
        ? [...queue.filter((m) => m.candidate), ...queue.filter((m) => m.description)]
        : [...queue];
      queue.length = 0;
      for (const message of ordered) await to.run(`await __peer.receive(${JSON.stringify(message)});`);
    }
    if (await done()) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}
