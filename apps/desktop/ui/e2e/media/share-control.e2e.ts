// The desktop window's own sharing control: while the window shares its screen in a call with
// Chromium, "Stop sharing" (pressed as a click does, through the test-only automation hook) ends
// the captured track, the page hears "ended" exactly as a browser reports a platform stop, and
// the call renegotiates without the share. A page's own stop() is never announced.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { chromiumPeer, launchChromiumWithFakeDevices, relay, start, summary, type Peer, windowPeer } from './peers';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

const pageReady = `
  while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined' || !globalThis.__TESMORA_HOST__) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }`;

// The window's sharing control as the test sees it (and presses it).
const shareControl = (press?: 'stop' | 'hide') =>
  `return (await globalThis.__TESMORA_HOST__.invoke('plugin:media|share_control', ${JSON.stringify(
    press ? { press } : {},
  )}, {})).shown;`;

// Shares the screen and reacts to its end as the call feature does: stop the share, renegotiate.
const shareWithEndHandling = `
  await __peer.shareScreen();
  const track = __peer.state.screen.stream.getVideoTracks()[0];
  const seen = (globalThis.__ended = { property: 0, listener: 0 });
  track.onended = () => {
    seen.property += 1;
    __peer.stopScreen();
    void __peer.negotiate();
  };
  track.addEventListener('ended', () => (seen.listener += 1));
  await __peer.negotiate();
  return true;`;

describe('the window sharing control', () => {
  let session: DesktopSession;
  let browser: Browser;

  beforeAll(async () => {
    [session, browser] = await Promise.all([startDesktopSession(), launchChromiumWithFakeDevices()]);
    await session.driver.run(pageReady);
  });

  afterAll(async () => {
    await browser?.close();
    await session?.stop();
  });

  it('stops the share from outside the page: the track ends and the call renegotiates without it', async () => {
    const desk = await windowPeer('window', session.driver);
    const chrome = await chromiumPeer('chromium', browser);
    await Promise.all([
      start(desk, { polite: true, video: false }),
      start(chrome, { polite: false, video: false, tone: true }),
    ]);
    await chrome.run('await __peer.negotiate();');
    const connected = async () =>
      (await summary(desk)).connection === 'connected' && (await summary(chrome)).connection === 'connected';
    expect(await relay(desk, chrome, connected)).toBe(true);
    expect(await session.driver.run<boolean>(shareControl())).toBe(false);

    await desk.run(shareWithEndHandling);
    const chromeScreenMuted = (muted: boolean) => (peer: Peer) =>
      peer.run<boolean>(`
        const video = __peer.state.remotes.findLast((r) => r.kind === 'video');
        return !!video && video.track.muted === ${muted};`);
    const sharing = async () =>
      (await chromeScreenMuted(false)(chrome)) && (await summary(desk)).signaling === 'stable';
    expect(await relay(desk, chrome, sharing, { ms: 10_000 })).toBe(true);
    expect(await session.driver.run<boolean>(shareControl())).toBe(true);

    await session.driver.run(shareControl('stop'));
    const ended = () => desk.run<boolean>(`return __peer.state.screen === null && globalThis.__ended.property === 1;`);
    const stable = async () =>
      (await ended()) &&
      (await summary(desk)).signaling === 'stable' &&
      (await summary(chrome)).signaling === 'stable' &&
      (await chromeScreenMuted(true)(chrome));
    expect(await relay(desk, chrome, stable, { ms: 10_000 })).toBe(true);
    expect(await desk.run('return globalThis.__ended;')).toEqual({
      property: 1,
      listener: 1,
    });
    expect(await session.driver.run<boolean>(shareControl())).toBe(false);
    expect((await summary(desk)).connection).toBe('connected');

    // Sharing again and stopping from the page: the control goes, and no "ended" is heard.
    await desk.run(shareWithEndHandling);
    expect(await relay(desk, chrome, sharing, { ms: 10_000 })).toBe(true);
    expect(await session.driver.run<boolean>(shareControl())).toBe(true);
    await desk.run('__peer.stopScreen(); await __peer.negotiate(); return true;');
    expect(
      await relay(desk, chrome, () => chromeScreenMuted(true)(chrome), {
        ms: 10_000,
      }),
    ).toBe(true);
    expect(await session.driver.run<boolean>(shareControl())).toBe(false);
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(await desk.run('return globalThis.__ended;')).toEqual({
      property: 0,
      listener: 0,
    });
    await chrome.page.close();
  });
});
