// Mouth-to-ear delay of an audio call between one desktop window (native media, test tone as the
// microphone) and one headless Chromium page (a web-audio tone), in both directions. The sender
// switches its microphone track off and on; the receiver watches the speaking test (mean of the
// analyser's byte frequency data above 12) with smoothing turned off, so each change shows as soon
// as the audio itself changes. Both pages read the same wall clock, so a delay is the receiver's
// change time minus the sender's switch time. Chromium's own jitter-buffer delay is printed too.
import { chromiumPeer, launchChromiumWithFakeDevices, relay, start, summary, windowPeer, type Peer } from '../../apps/desktop/ui/e2e/media/peers';
import { startDesktopSession, type DesktopSession } from '../../apps/desktop/ui/e2e/window/desktopSession';

const SPEAKING_MEAN = 12;
const SWITCHES = 8;
const SWITCH_EVERY_MS = 1500;

// Starts watching remote audio 0 in the peer's page; `__latency.changes` collects [time, speaking].
const watch = `
  const listener = __peer.listen(__peer.state.remotes.findIndex((r) => r.kind === 'audio'), 0);
  const watcher = { changes: [], running: true, speaking: null };
  globalThis.__latency = watcher;
  (async () => {
    while (watcher.running) {
      const speaking = listener.mean() > ${SPEAKING_MEAN};
      if (speaking !== watcher.speaking) watcher.changes.push([Date.now(), speaking]);
      watcher.speaking = speaking;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    await listener.close();
  })();
  return true;`;

const stopWatching = `globalThis.__latency.running = false; return globalThis.__latency.changes;`;

const switchMicrophone = (on: boolean) =>
  `for (const t of __peer.state.local.getAudioTracks()) t.enabled = ${on}; return Date.now();`;

// For each switch, the first change to the matching state after it.
function delays(switches: [number, boolean][], changes: [number, boolean][]): number[] {
  return switches.flatMap(([at, on]) => {
    const seen = changes.find(([time, speaking]) => time >= at && speaking === on);
    return seen ? [seen[0] - at] : [];
  });
}

function describe(values: number[]): string {
  if (values.length === 0) return 'no change seen';
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${median.toFixed(0).padStart(5)} ms   max ${sorted[sorted.length - 1].toFixed(0).padStart(5)} ms   (${values.length} of ${SWITCHES})`;
}

async function measureDirection(sender: Peer, receiver: Peer): Promise<{ off: number[]; on: number[] }> {
  await receiver.run(watch);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const switches: [number, boolean][] = [];
  for (let i = 0; i < SWITCHES; i += 1) {
    const on = i % 2 === 1;
    switches.push([await sender.run<number>(switchMicrophone(on)), on]);
    await new Promise((resolve) => setTimeout(resolve, SWITCH_EVERY_MS));
  }
  const changes = await receiver.run<[number, boolean][]>(stopWatching);
  await sender.run(switchMicrophone(true));
  return {
    off: delays(switches.filter(([, on]) => !on), changes),
    on: delays(switches.filter(([, on]) => on), changes),
  };
}

async function chromiumJitterBufferMs(peer: Peer): Promise<number> {
  return peer.run<number>(`
    const stats = await __peer.state.pc.getStats();
    for (const s of stats.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.jitterBufferEmittedCount > 0) {
        return (s.jitterBufferDelay / s.jitterBufferEmittedCount) * 1000;
      }
    }
    return -1;`);
}

// Two peers in an audio call; `first` makes the offer. A peer without `tone` sends its microphone.
async function connect(first: Peer, second: Peer, tones: [boolean, boolean]): Promise<void> {
  await start(first, { polite: false, video: false, tone: tones[0] });
  await start(second, { polite: true, video: false, tone: tones[1] });
  await first.run('await __peer.negotiate();');
  const flowing = async (peer: Peer) => {
    const s = await summary(peer);
    return s.connection === 'connected' && s.remotes.length === 1;
  };
  if (!(await relay(first, second, async () => (await flowing(first)) && (await flowing(second)), { ms: 30_000 }))) {
    throw new Error('the call did not connect');
  }
  // Both sides play what they receive from the start, as a call does: a receiver that holds
  // packets nobody plays starts playing with that backlog as delay.
  for (const peer of [first, second]) {
    await peer.run(`__peer.listen(__peer.state.remotes.findIndex((r) => r.kind === 'audio')); return true;`);
  }
}

async function windowPeerWhenReady(session: DesktopSession): Promise<Peer> {
  await session.driver.run(`
    while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined' || !globalThis.__TESMORA_HOST__) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }`);
  return windowPeer('latency', session.driver);
}

export async function main(): Promise<number> {
  process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';
  const [session, other, browser] = await Promise.all([
    startDesktopSession(),
    startDesktopSession(),
    launchChromiumWithFakeDevices(),
  ]);
  try {
    const desk = await windowPeerWhenReady(session);
    const chrome = await chromiumPeer('latency', browser);
    await connect(desk, chrome, [false, true]);
    const otherDesk = await windowPeerWhenReady(other);
    const deskToDesk = await windowPeer('window', session.driver);
    await connect(deskToDesk, otherDesk, [false, false]);
    // The same call between two Chromium pages, for reference.
    const [left, right] = await Promise.all([chromiumPeer('left', browser), chromiumPeer('right', browser)]);
    await connect(left, right, [true, true]);
    console.log(`audio call delay, microphone switched off and on ${SWITCHES} times (speaking test, no smoothing)`);
    const rows: [string, Peer, Peer][] = [
      ['chromium -> chromium', left, right],
      ['window -> chromium  ', desk, chrome],
      ['chromium -> window  ', chrome, desk],
      ['window -> window    ', deskToDesk, otherDesk],
    ];
    for (const [label, sender, receiver] of rows) {
      const { off, on } = await measureDirection(sender, receiver);
      console.log(`  ${label}  silence: ${describe(off)}`);
      console.log(`  ${label}  sound:   ${describe(on)}`);
    }
    const jitter = async (peer: Peer) => (await chromiumJitterBufferMs(peer)).toFixed(0);
    console.log(`  chromium's jitter buffer, average delay of received audio: from the window ${await jitter(chrome)} ms, from chromium ${await jitter(right)} ms`);
  } finally {
    await browser.close();
    await Promise.all([session.stop(), other.stop()]);
  }
  return 0;
}
