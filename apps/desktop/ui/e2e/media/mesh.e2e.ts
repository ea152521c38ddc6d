// A three-party voice mesh as a voice channel holds it: two desktop windows (separate data
// directories, test tones as microphones) and one Chromium page (a web audio tone), every pair
// with its own connection. Everyone hears both others, and speaking detection on the received
// streams tells a loud tone from a muted microphone.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { chromiumPeer, launchChromiumWithFakeDevices, relay, start, summary, windowPeer, type Peer } from './peers';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

const pageReady = `
  while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined' || !globalThis.__TESMORA_HOST__) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }`;

describe('three-party audio mesh', () => {
  let first: DesktopSession;
  let second: DesktopSession;
  let browser: Browser;

  beforeAll(async () => {
    [first, second, browser] = await Promise.all([
      startDesktopSession(),
      startDesktopSession(),
      launchChromiumWithFakeDevices(),
    ]);
    await Promise.all([first.driver.run(pageReady), second.driver.run(pageReady)]);
  });

  afterAll(async () => {
    await browser?.close();
    await Promise.all([first?.stop(), second?.stop()]);
  });

  it('carries every voice to both others and detects who is speaking', async () => {
    // Peers are named after the far side; the later joiner offers, as in a voice channel.
    const w1ToW2 = await windowPeer('w2', first.driver);
    const w1ToC = await windowPeer('c', first.driver);
    const w2ToW1 = await windowPeer('w1', second.driver);
    const w2ToC = await windowPeer('c', second.driver);
    const page = await chromiumPeer('w1', browser);
    const cToW1: Peer = page;
    const cToW2 = await page.peer('w2');
    const pairs: [Peer, Peer][] = [
      [w2ToW1, w1ToW2],
      [cToW1, w1ToC],
      [cToW2, w2ToC],
    ];
    for (const peer of [w1ToW2, w1ToC, w2ToW1, w2ToC]) await start(peer, { polite: true, video: false });
    for (const peer of [cToW1, cToW2]) await start(peer, { polite: true, video: false, tone: true });
    for (const [offerer] of pairs) await offerer.run('await __peer.negotiate();');

    const hearsAudio = async (peer: Peer) => {
      const s = await summary(peer);
      return s.connection === 'connected' && s.remotes.some((r) => r.kind === 'audio');
    };
    for (const [a, b] of pairs) {
      expect(await relay(a, b, async () => (await hearsAudio(a)) && (await hearsAudio(b)))).toBe(true);
    }

    const loudness = async (peer: Peer) => {
      const level = await Promise.race([
        peer.run<number>('return __peer.loudness(0, 1500);'),
        new Promise<number>((_, reject) => setTimeout(() => reject(new Error(`loudness hung: ${peer.name}`)), 15_000)),
      ]);
      return level;
    };
    // Both windows hear both others speaking (the Chromium tone and the other window's test tone).
    expect(await loudness(w1ToC)).toBeGreaterThan(12);
    expect(await loudness(w1ToW2)).toBeGreaterThan(12);
    expect(await loudness(w2ToC)).toBeGreaterThan(12);
    expect(await loudness(w2ToW1)).toBeGreaterThan(12);
    expect(await loudness(cToW1)).toBeGreaterThan(12);

    // The second window mutes its microphone: the first window's analyser hears silence from it
    // while the tone from Chromium goes on.
    await w2ToW1.run('__peer.setAudioEnabled(false); return true;');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    expect(await loudness(w1ToW2)).toBeLessThan(1);
    expect(await loudness(w1ToC)).toBeGreaterThan(12);
  }, 180_000); // six connections on two cores, driven through WebDriver round trips
});
