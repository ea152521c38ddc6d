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

const prelude = (name: string) => `const __peer = globalThis.__peers[${JSON.stringify(name)}];`;

/** A peer named `name` in the desktop window driven by `driver` (the harness is installed once per page). */
export async function windowPeer(name: string, driver: WebDriverSession): Promise<Peer> {
  await driver.run(
    `if (!globalThis.__newPeer) { ${HARNESS} } globalThis.__newPeer(${JSON.stringify(name)}); return true;`,
  );
  return { name, run: (body) => driver.run(`${prelude(name)} ${body}`) };
}

/** A Chromium page with a peer named `name`; `peer` adds more peers to the same page. */
export async function chromiumPeer(
  name: string,
  browser: Browser,
): Promise<Peer & { page: Page; peer: (key: string) => Promise<Peer> }> {
  const page = await browser.newPage();
  // A secure origin of its own, with nothing in it but the harness.
  await page.route('http://localhost/', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><body></body>' }),
  );
  await page.goto('http://localhost/');
  await page.evaluate(HARNESS);
  const peer = async (key: string): Promise<Peer> => {
    await page.evaluate(`globalThis.__newPeer(${JSON.stringify(key)})`);
    return { name: key, run: (body) => page.evaluate(`(async () => { ${prelude(key)} ${body} })()`) };
  };
  return { ...(await peer(name)), page, peer };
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
