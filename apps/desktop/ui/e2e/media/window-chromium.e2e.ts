// Calls between the desktop window (the native media service behind the standard API, test sources
// as devices) and headless Chromium (fake devices), written only against the standard API.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { chromiumPeer, launchChromiumWithFakeDevices, relay, start, summary, windowPeer, type Peer } from './peers';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

describe('calls between the desktop window and Chromium', () => {
  let session: DesktopSession;
  let browser: Browser;

  beforeAll(async () => {
    [session, browser] = await Promise.all([startDesktopSession(), launchChromiumWithFakeDevices()]);
    await session.driver.run(`
      while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined') {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }`);
  });

  afterAll(async () => {
    await browser?.close();
    await session?.stop();
  });

  // A fresh pair for each case: the window page is reloaded (which also releases its native calls).
  async function pair(
    windowOptions: { polite: boolean; video: boolean },
    chromeOptions: { polite: boolean; video: boolean; tone?: boolean },
  ) {
    await session.driver.run(`location.reload(); return true;`).catch(() => undefined);
    await session.driver.run(`
      while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined' || !globalThis.__TESMORA_HOST__) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }`);
    const desk = await windowPeer('window', session.driver);
    const chrome = await chromiumPeer('chromium', browser);
    await Promise.all([start(desk, windowOptions), start(chrome, chromeOptions)]);
    return { desk, chrome, close: () => chrome.page.close() };
  }

  const connected = (a: Peer, b: Peer) => async () =>
    (await summary(a)).connection === 'connected' && (await summary(b)).connection === 'connected';

  it('holds an audio and video call, with media flowing both ways', async () => {
    const { desk, chrome, close } = await pair(
      { polite: false, video: true },
      { polite: true, video: true, tone: true },
    );
    await desk.run('await __peer.negotiate();');
    expect(await relay(desk, chrome, connected(desk, chrome))).toBe(true);
    await relay(
      desk,
      chrome,
      async () => (await summary(desk)).remotes.length >= 2 && (await summary(chrome)).remotes.length === 2,
      { ms: 10_000 },
    );
    const [d, c] = [await summary(desk), await summary(chrome)];
    expect(c.remotes.map((r) => r.kind).sort()).toEqual(['audio', 'video']);
    expect(new Set(c.remotes.flatMap((r) => r.streams)).size).toBe(1); // both tracks in the window's one stream
    expect(d.remotes.map((r) => r.kind).sort()).toContain('video');
    const deskVideo = d.remotes.findIndex((r) => r.kind === 'video');
    const chromeVideo = c.remotes.findIndex((r) => r.kind === 'video');
    expect(await desk.run(`return __peer.showsVideo(${deskVideo}, 10000);`)).toBe(true);
    expect(await chrome.run(`return __peer.showsVideo(${chromeVideo}, 10000);`)).toBe(true);
    // Speaking detection on a native stream: the tone is loud, a disabled track is silence.
    const deskAudio = d.remotes.findIndex((r) => r.kind === 'audio');
    expect(await desk.run<number>(`return __peer.loudness(${deskAudio}, 1500);`)).toBeGreaterThan(12);
    await close();
  });
});
