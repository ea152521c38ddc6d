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
    // The old page is marked so a check that runs before the reload lands cannot pass; a check cut
    // short by the unload simply counts as "not yet".
    await session.driver
      .run(`globalThis.__tesmoraOldPage = true; location.reload(); return true;`)
      .catch(() => undefined);
    const deadline = Date.now() + 30_000;
    for (;;) {
      const ready = await session.driver
        .run(
          `return !globalThis.__tesmoraOldPage && document.readyState === 'complete' &&
             typeof RTCPeerConnection !== 'undefined' && !!globalThis.__TESMORA_HOST__;`,
        )
        .catch(() => false);
      if (ready) break;
      if (Date.now() > deadline) throw new Error('the window page did not come back after a reload');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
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

  const remotesOf = async (peer: Peer) => (await summary(peer)).remotes;

  it('adds and removes a screen track, renegotiating from either side, and keeps the call up', async () => {
    const { desk, chrome, close } = await pair(
      { polite: true, video: false },
      { polite: false, video: false, tone: true },
    );
    await chrome.run('await __peer.negotiate();');
    expect(await relay(desk, chrome, connected(desk, chrome))).toBe(true);

    // The window shares its screen and renegotiates.
    await desk.run('await __peer.shareScreen(); await __peer.negotiate();');
    expect(
      await relay(desk, chrome, async () => (await remotesOf(chrome)).some((r) => r.kind === 'video'), { ms: 10_000 }),
    ).toBe(true);
    const chromeScreen = (await remotesOf(chrome)).findIndex((r) => r.kind === 'video');
    expect(await chrome.run(`return __peer.showsVideo(${chromeScreen}, 10000);`)).toBe(true);

    // Chromium shares its screen too and renegotiates from its side.
    await chrome.run('await __peer.shareScreen(); await __peer.negotiate();');
    expect(
      await relay(desk, chrome, async () => (await remotesOf(desk)).some((r) => r.kind === 'video'), { ms: 10_000 }),
    ).toBe(true);
    const deskScreen = (await remotesOf(desk)).findIndex((r) => r.kind === 'video');
    expect(await desk.run(`return __peer.showsVideo(${deskScreen}, 10000);`)).toBe(true);

    // Both stop sharing, each renegotiating; the audio call goes on.
    await desk.run('__peer.stopScreen(); await __peer.negotiate();');
    await relay(desk, chrome, async () => (await summary(desk)).signaling === 'stable', { ms: 5_000 });
    await chrome.run('__peer.stopScreen(); await __peer.negotiate();');
    expect(
      await relay(
        desk,
        chrome,
        async () => (await summary(chrome)).signaling === 'stable' && (await summary(desk)).signaling === 'stable',
        { ms: 5_000 },
      ),
    ).toBe(true);
    const deskAudio = (await remotesOf(desk)).findIndex((r) => r.kind === 'audio');
    expect(await desk.run<number>(`return __peer.loudness(${deskAudio}, 1500);`)).toBeGreaterThan(12);
    expect((await summary(desk)).connection).toBe('connected');
    await close();
  });

  it('settles an offer collision by rollback on the polite side, either side polite', async () => {
    for (const windowPolite of [true, false]) {
      const { desk, chrome, close } = await pair(
        { polite: windowPolite, video: false },
        { polite: !windowPolite, video: false, tone: true },
      );
      await desk.run('await __peer.negotiate();');
      expect(await relay(desk, chrome, connected(desk, chrome))).toBe(true);
      // Both offer at once (each adds a screen track first, as two simultaneous shares would).
      await Promise.all([
        desk.run('await __peer.shareScreen(); await __peer.negotiate();'),
        chrome.run('await __peer.shareScreen(); await __peer.negotiate();'),
      ]);
      const settled = async () => {
        const [d, c] = [await summary(desk), await summary(chrome)];
        return d.signaling === 'stable' && c.signaling === 'stable' && d.remotes.some((r) => r.kind === 'video');
      };
      expect(await relay(desk, chrome, settled, { ms: 10_000 })).toBe(true);
      const polite = windowPolite ? desk : chrome;
      const impolite = windowPolite ? chrome : desk;
      expect((await summary(polite)).log).toContain('rollback');
      expect((await summary(impolite)).log).toContain('ignored-offer');
      expect((await summary(desk)).connection).toBe('connected');
      await close();
    }
  });

  it('takes candidates before and after the remote description, and ends its own with null', async () => {
    const { desk, chrome, close } = await pair(
      { polite: true, video: false },
      { polite: false, video: false, tone: true },
    );
    await chrome.run('await __peer.negotiate();');
    expect(await relay(desk, chrome, connected(desk, chrome), { candidatesFirst: true })).toBe(true);
    expect((await summary(desk)).endOfCandidates).toBeGreaterThan(0);
    await close();
  });

  it('sees the far side close: a muted track is silence, a closed peer disconnects', async () => {
    const { desk, chrome, close } = await pair(
      { polite: false, video: false },
      { polite: true, video: false, tone: true },
    );
    await desk.run('await __peer.negotiate();');
    expect(await relay(desk, chrome, connected(desk, chrome))).toBe(true);
    // Speaking detection in the window: Chromium's tone is speaking, its disabled track is silence.
    const deskAudio = (await remotesOf(desk)).findIndex((r) => r.kind === 'audio');
    expect(await desk.run<number>(`return __peer.loudness(${deskAudio}, 1500);`)).toBeGreaterThan(12);
    await chrome.run('__peer.setAudioEnabled(false); return true;');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    expect(await desk.run<number>(`return __peer.loudness(${deskAudio}, 1000);`)).toBeLessThan(1);
    await chrome.run('__peer.close(); return true;');
    const gone = async () => ['disconnected', 'failed', 'closed'].includes((await summary(desk)).connection);
    expect(await relay(desk, chrome, gone, { ms: 20_000 })).toBe(true);
    await close();
  });
});
