// Calls that may only go through a TURN relay: Debian's coturn on this machine holding a secret
// shared with the reference server, whose short-lived credentials are the only ones the peers get.
// Good credentials carry audio through the relay, between Chromium pages and between the desktop
// window's native media service and Chromium; expired or forged ones fail, in bounded time.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { registerAccount } from '../support/accounts';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import {
  expiredCredentials,
  forgedCredentials,
  startTurnRelay,
  type IceServer,
  type TurnRelay,
} from '../support/turnRelay';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { chromiumPeer, launchChromiumWithFakeDevices, relay, start, summary, windowPeer, type Peer } from './peers';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

describe('calls through a TURN relay', () => {
  let turn: TurnRelay;
  let server: ReferenceServer;
  let browser: Browser;
  let session: DesktopSession;
  let iceServers: IceServer[];

  beforeAll(async () => {
    turn = await startTurnRelay();
    [server, browser, session] = await Promise.all([
      startReferenceServer({
        turn: { urls: [turn.url], secretFile: turn.secretFile },
      }),
      launchChromiumWithFakeDevices(),
      startDesktopSession(),
    ]);
    const { token } = await registerAccount(server.origin);
    const response = await fetch(`${server.origin}/api/v1/calls/turn-credentials`, {
      headers: { Authorization: `Bearer ${token}` },
    });
    iceServers = ((await response.json()) as { ice_servers: IceServer[] }).ice_servers;
  });

  afterAll(async () => {
    await browser?.close();
    await session?.stop();
    await server?.stop();
    await turn?.stop();
  });

  const relayed = (servers: IceServer[]) => ({
    iceServers: servers as RTCIceServer[],
    relayOnly: true,
  });

  async function chromiumPair(servers: IceServer[]) {
    const [a, b] = await Promise.all([chromiumPeer('a', browser), chromiumPeer('b', browser)]);
    await start(a, {
      polite: false,
      video: false,
      tone: true,
      ...relayed(servers),
    });
    await start(b, {
      polite: true,
      video: false,
      tone: true,
      ...relayed(servers),
    });
    await a.run('await __peer.negotiate();');
    return { a, b, close: () => Promise.all([a.page.close(), b.page.close()]) };
  }

  const connected = (a: Peer, b: Peer) => async () =>
    (await summary(a)).connection === 'connected' && (await summary(b)).connection === 'connected';

  it('answers the relay with credentials it accepts', () => {
    const entry = iceServers.find((s) => s.urls.includes(turn.url));
    expect(entry?.username).toMatch(/^\d+:.+$/);
    expect(entry?.credential).toBeTruthy();
  });

  it('carries audio between two Chromium pages through the relay alone', async () => {
    const { a, b, close } = await chromiumPair(iceServers);
    expect(await relay(a, b, connected(a, b))).toBe(true);
    await relay(a, b, async () => (await summary(a)).remotes.length > 0 && (await summary(b)).remotes.length > 0, {
      ms: 10_000,
    });
    for (const peer of [a, b]) {
      expect((await summary(peer)).candidateTypes).toEqual(['relay']);
      expect(await peer.run<number>('return __peer.loudness(0, 1500);')).toBeGreaterThan(12);
    }
    await close();
  }, 90_000);

  it('carries audio both ways between the desktop window and Chromium through the relay alone', async () => {
    await session.driver.run(`
      while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined' || !globalThis.__TESMORA_HOST__) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }`);
    const desk = await windowPeer('window', session.driver);
    const chrome = await chromiumPeer('chromium', browser);
    await start(desk, { polite: false, video: false, ...relayed(iceServers) });
    await start(chrome, { polite: true, video: false, tone: true, ...relayed(iceServers) });
    await desk.run('await __peer.negotiate();');
    expect(await relay(desk, chrome, connected(desk, chrome))).toBe(true);
    await relay(
      desk,
      chrome,
      async () => (await summary(desk)).remotes.length > 0 && (await summary(chrome)).remotes.length > 0,
      { ms: 10_000 },
    );
    for (const peer of [desk, chrome]) {
      expect((await summary(peer)).candidateTypes).toEqual(['relay']);
      expect(await peer.run<number>('return __peer.loudness(0, 1500);')).toBeGreaterThan(12);
    }
    await desk.run('__peer.close(); return true;');
    await chrome.page.close();
  }, 120_000);

  // Credentials the relay must refuse: past their expiry though rightly signed, or signed with
  // another secret.
  const refused: [string, (s: IceServer[]) => IceServer[]][] = [
    ['expired', (servers) => expiredCredentials(servers, turn.secret)],
    ['wrongly signed', forgedCredentials],
  ];

  it.each(refused)(
    'fails with %s credentials, without hanging',
    async (_, forge) => {
      const { a, b, close } = await chromiumPair(forge(iceServers));
      // Signalling completes, no relayed candidate is ever gathered and the call never connects.
      expect(await relay(a, b, connected(a, b), { ms: 10_000 })).toBe(false);
      for (const peer of [a, b]) {
        const s = await summary(peer);
        expect(s.candidateTypes).toEqual([]);
        expect(s.endOfCandidates).toBeGreaterThan(0);
      }
      await close();
    },
    60_000,
  );
});
