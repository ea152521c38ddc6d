// Calls that may only go through a TURN relay: Debian's coturn on loopback holding a secret shared
// with the reference server, whose short-lived credentials are the only ones the peers get. Good
// credentials carry audio through the relay; expired or forged ones fail, in bounded time.
import { createHmac } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { registerAccount } from '../support/accounts';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startTurnRelay, type TurnRelay } from '../support/turnRelay';
import { chromiumPeer, launchChromiumWithFakeDevices, relay, start, summary, type Peer } from './peers';

interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

describe('calls through a TURN relay', () => {
  let turn: TurnRelay;
  let server: ReferenceServer;
  let browser: Browser;
  let iceServers: IceServer[];

  beforeAll(async () => {
    turn = await startTurnRelay();
    [server, browser] = await Promise.all([
      startReferenceServer({
        turn: { urls: [turn.url], secretFile: turn.secretFile },
      }),
      launchChromiumWithFakeDevices(),
    ]);
    const { token } = await registerAccount(server.origin);
    const response = await fetch(`${server.origin}/api/v1/calls/turn-credentials`, {
      headers: { Authorization: `Bearer ${token}` },
    });
    iceServers = ((await response.json()) as { ice_servers: IceServer[] }).ice_servers;
  });

  afterAll(async () => {
    await browser?.close();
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

  // Credentials the relay must refuse: past their expiry though rightly signed, or signed with
  // another secret.
  const refused: [string, (s: IceServer[]) => IceServer[]][] = [
    [
      'expired',
      (servers) =>
        servers.map((s) => {
          if (!s.username) return s;
          const username = `${Math.floor(Date.now() / 1000) - 60}:${s.username.split(':').slice(1).join(':')}`;
          return {
            ...s,
            username,
            credential: createHmac('sha1', turn.secret).update(username).digest('base64'),
          };
        }),
    ],
    [
      'wrongly signed',
      (servers) =>
        servers.map((s) =>
          s.username
            ? {
                ...s,
                credential: createHmac('sha1', 'another secret').update(s.username).digest('base64'),
              }
            : s,
        ),
    ],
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
