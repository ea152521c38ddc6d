// A direct call between two desktop windows (separate data directories, test sources as devices):
// audio and video, then screen shares started, stopped and started again from either side, each
// renegotiated by the side that changed its tracks, as the call engine does.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { relay, start, summary, windowPeer, type Peer } from './peers';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

const pageReady = `
  while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined' || !globalThis.__TESMORA_HOST__) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }`;

describe('calls between two desktop windows', () => {
  let first: DesktopSession;
  let second: DesktopSession;

  beforeAll(async () => {
    [first, second] = await Promise.all([startDesktopSession(), startDesktopSession()]);
    await Promise.all([first.driver.run(pageReady), second.driver.run(pageReady)]);
  });

  afterAll(async () => {
    await Promise.all([first?.stop(), second?.stop()]);
  });

  it('keeps an audio and video call up while either side shares, stops and shares again', async () => {
    // Peers are named after the far side; the caller is impolite, the callee polite.
    const caller = await windowPeer('callee', first.driver);
    const callee = await windowPeer('caller', second.driver);
    await Promise.all([start(caller, { polite: false, video: true }), start(callee, { polite: true, video: true })]);
    await caller.run('await __peer.negotiate();');
    const settled = async () => {
      const [a, b] = [await summary(caller), await summary(callee)];
      return [a, b].every((s) => s.connection === 'connected' && s.signaling === 'stable' && s.remotes.length >= 2);
    };
    expect(await relay(caller, callee, settled)).toBe(true);
    for (const peer of [caller, callee]) {
      const camera = (await summary(peer)).remotes.findIndex((r) => r.kind === 'video');
      expect(await peer.run(`return __peer.showsVideo(${camera}, 10000);`)).toBe(true);
    }

    const steps: [Peer, 'share' | 'stop'][] = [
      [caller, 'share'],
      [caller, 'stop'],
      [callee, 'share'], // the side that did not stop offers next
      [callee, 'stop'],
      [caller, 'share'], // a share again after a stop
      [caller, 'stop'],
    ];
    const shown = new Map<Peer, number>(); // the far side's remote of each running share
    for (const [sharer, action] of steps) {
      const far = sharer === caller ? callee : caller;
      const before = (await summary(far)).remotes.length;
      await sharer.run(
        action === 'share'
          ? 'await __peer.shareScreen(); await __peer.negotiate();'
          : '__peer.stopScreen(); await __peer.negotiate();',
      );
      const done = async () => {
        if (!(await settled())) return false;
        const remotes = (await summary(far)).remotes;
        return action === 'share' ? remotes.length > before : remotes[shown.get(sharer)!].muted;
      };
      expect(await relay(caller, callee, done, { ms: 10_000 }), `${sharer.name} ${action}`).toBe(true);
      if (action === 'share') {
        shown.set(sharer, before);
        expect(await far.run(`return __peer.showsVideo(${before}, 10000);`)).toBe(true);
      }
    }

    // The call itself goes on: both hear the other's tone.
    for (const peer of [caller, callee]) {
      const audio = (await summary(peer)).remotes.findIndex((r) => r.kind === 'audio');
      expect(await peer.run<number>(`return __peer.loudness(${audio}, 1500);`)).toBeGreaterThan(12);
    }
  }, 180_000); // two windows on two cores, driven through WebDriver round trips
});
