// One desktop window (the native media service, test sources as devices) in a call with one
// headless Chromium page (fake devices): audio only, audio and video, then audio and video with
// the window sharing its screen (Chromium receives three tracks); then a voice channel of three
// (see `mesh`). For each call,
// once it is connected and media flows both ways, the two sides are measured over the same
// interval: CPU as percent of one core and resident memory, of the window's whole process tree
// (its own gauge command) and of Chromium's whole process tree (/proc).
import { readFileSync, readdirSync } from 'node:fs';
import type { Browser } from 'playwright-core';
import {
  chromiumPeer,
  launchChromiumWithFakeDevices,
  relay,
  start,
  summary,
  windowPeer,
  type Peer,
} from '../../apps/desktop/ui/e2e/media/peers';
import { startDesktopSession, type DesktopSession } from '../../apps/desktop/ui/e2e/window/desktopSession';

interface Usage {
  cpuPercent: number;
  memoryMiB: number;
}

const TICKS_PER_SECOND = 100;
const PAGE_BYTES = 4096;

// Every process whose ancestry reaches `root`, with its CPU ticks and resident pages.
function processTree(root: number): { ticks: number; rssBytes: number } {
  const parents = new Map<number, number>();
  const stats = new Map<number, { ticks: number; rss: number }>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
      stats.set(Number(entry), { ticks: Number(fields[11]) + Number(fields[12]), rss: Number(fields[21]) });
    } catch {
      // The process ended while we looked.
    }
  }
  const inTree = (pid: number): boolean => {
    for (let p: number | undefined = pid; p && p > 1; p = parents.get(p)) if (p === root) return true;
    return false;
  };
  let ticks = 0;
  let rssBytes = 0;
  for (const [pid, stat] of stats) {
    if (!inTree(pid)) continue;
    ticks += stat.ticks;
    rssBytes += stat.rss * PAGE_BYTES;
  }
  return { ticks, rssBytes };
}

// The browsers Playwright started for this process: our children whose command is Chromium.
function chromiumRoots(): number[] {
  const roots: number[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === process.pid && /chrom/i.test(name)) roots.push(Number(entry));
    } catch {
      // The process ended while we looked.
    }
  }
  return roots;
}

interface Chromium {
  browser: Browser;
  pid: number;
}

// A Chromium with fake devices, and the root of its process tree.
async function launchChromium(): Promise<Chromium> {
  const before = new Set(chromiumRoots());
  const browser = await launchChromiumWithFakeDevices();
  const pid = chromiumRoots().find((root) => !before.has(root));
  if (!pid) throw new Error('Chromium is not running');
  return { browser, pid };
}

async function measure(
  session: DesktopSession,
  chromiumPid: number,
  seconds: number,
): Promise<{ window: Usage; chromium: Usage }> {
  const gauge = `return globalThis.__TESMORA_HOST__.invoke('get_gauge_stats', {});`;
  await session.driver.run(gauge); // starts the window's interval
  const before = processTree(chromiumPid);
  const started = Date.now();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const windowStats = await session.driver.run<{ total_cpu_percent: number; total_memory_bytes: number }>(gauge);
  const after = processTree(chromiumPid);
  const elapsed = (Date.now() - started) / 1000;
  return {
    window: { cpuPercent: windowStats.total_cpu_percent, memoryMiB: windowStats.total_memory_bytes / 2 ** 20 },
    chromium: {
      cpuPercent: ((after.ticks - before.ticks) / TICKS_PER_SECOND / elapsed) * 100,
      memoryMiB: after.rssBytes / 2 ** 20,
    },
  };
}

type Call = 'audio only' | 'audio + video' | 'video + screen';

// A fresh page in the window: the previous call's connections and devices are released.
async function reloadWindow(session: DesktopSession) {
  await session.driver.run('location.reload(); return true;').catch(() => undefined);
  await session.driver.run(`
    while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined' || !globalThis.__TESMORA_HOST__) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }`);
}

// Both sides render what they receive, as a call view does: video in view, above the page.
const show = `for (const [i, r] of __peer.state.remotes.entries()) {
  const el = document.createElement(r.kind === 'video' ? 'video' : 'audio');
  el.autoplay = true; el.muted = r.kind === 'video';
  el.style.cssText = 'position: fixed; left: 0; top: 0; width: 480px; height: 360px; z-index: 2147483647';
  el.srcObject = r.stream; document.body.append(el); void el.play().catch(() => undefined);
} return true;`;

async function call(session: DesktopSession, chromium: Chromium, kind: Call, seconds: number) {
  const video = kind !== 'audio only';
  await reloadWindow(session);
  const desk = await windowPeer('chromium', session.driver);
  const chrome = await chromiumPeer('window', chromium.browser);
  await start(desk, { polite: false, video });
  await start(chrome, { polite: true, video, tone: !video });
  await desk.run('await __peer.negotiate();');
  const flowing = async (peer: Peer) => {
    const s = await summary(peer);
    return s.connection === 'connected' && s.remotes.length === (video ? 2 : 1);
  };
  if (!(await relay(desk, chrome, async () => (await flowing(desk)) && (await flowing(chrome)), { ms: 30_000 }))) {
    throw new Error('the call did not connect');
  }
  if (kind === 'video + screen') {
    await desk.run('await __peer.shareScreen(); await __peer.negotiate();');
    const sharing = async () => (await summary(chrome)).remotes.length === 3;
    if (!(await relay(desk, chrome, sharing, { ms: 30_000 }))) throw new Error('the screen did not arrive');
  }
  await desk.run(show);
  await chrome.run(show);
  const usage = await measure(session, chromium.pid, seconds);
  await chrome.run('__peer.close(); return true;');
  await desk.run('__peer.close(); return true;');
  await chrome.page.close();
  return usage;
}

// A voice channel of three: the window, a page in the measured Chromium and a page in a second
// Chromium, every pair with its own connection; each plays both voices it receives. The window
// and the measured Chromium then do the same work.
async function mesh(session: DesktopSession, measured: Chromium, other: Browser, seconds: number) {
  await reloadWindow(session);
  const toMeasured = await windowPeer('a', session.driver);
  const toOther = await windowPeer('b', session.driver);
  const measuredPage = await chromiumPeer('w', measured.browser);
  const measuredToOther = await measuredPage.peer('b');
  const otherPage = await chromiumPeer('w', other);
  const otherToMeasured = await otherPage.peer('a');
  const pairs: [Peer, Peer][] = [
    [toMeasured, measuredPage],
    [toOther, otherPage],
    [measuredToOther, otherToMeasured],
  ];
  for (const peer of [toMeasured, toOther]) await start(peer, { polite: true, video: false });
  for (const peer of [measuredPage, measuredToOther, otherPage, otherToMeasured]) {
    await start(peer, { polite: true, video: false, tone: true });
  }
  const hears = async (peer: Peer) => {
    const s = await summary(peer);
    return s.connection === 'connected' && s.remotes.some((r) => r.kind === 'audio');
  };
  for (const [offerer, answerer] of pairs) {
    await offerer.run('await __peer.negotiate();');
    if (!(await relay(offerer, answerer, async () => (await hears(offerer)) && (await hears(answerer)), { ms: 30_000 }))) {
      throw new Error(`the mesh did not connect: ${offerer.name} and ${answerer.name}`);
    }
  }
  for (const [a, b] of pairs) {
    await a.run(show);
    await b.run(show);
  }
  const usage = await measure(session, measured.pid, seconds);
  for (const [a, b] of pairs) {
    await a.run('__peer.close(); return true;');
    await b.run('__peer.close(); return true;');
  }
  await measuredPage.page.close();
  await otherPage.page.close();
  return usage;
}

export async function main(args: string[]): Promise<number> {
  const index = args.indexOf('--seconds');
  const seconds = index >= 0 ? Number(args[index + 1]) : 15;
  process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';
  const [session, chromium] = await Promise.all([startDesktopSession(), launchChromium()]);
  const other = await launchChromiumWithFakeDevices(); // after: its processes are not the measured ones
  const print = (label: string, usage: { window: Usage; chromium: Usage }) => {
    for (const side of ['window', 'chromium'] as const) {
      const u = usage[side];
      console.log(
        `  ${label.padEnd(15)} ${side.padEnd(9)} cpu ${u.cpuPercent.toFixed(1).padStart(6)} %   memory ${u.memoryMiB.toFixed(0).padStart(5)} MiB`,
      );
    }
  };
  try {
    console.log(
      `media call, ${seconds} s per measurement (CPU: percent of one core; memory: resident, whole process tree)`,
    );
    for (const label of ['audio only', 'audio + video', 'video + screen'] as const) {
      print(label, await call(session, chromium, label, seconds));
    }
    print('voice of three', await mesh(session, chromium, other, seconds));
  } finally {
    await Promise.all([chromium.browser.close(), other.close()]);
    await session.stop();
  }
  return 0;
}
