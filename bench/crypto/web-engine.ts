// Runs the scenarios inside the real desktop window (WebKitGTK), driven by WebKitWebDriver on a
// private X display: the scenarios are bundled into one script and injected into the page, and each
// timed call is measured as the CPU time of the web process's main thread.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { hostBinary, startDesktopSession } from '../../apps/desktop/ui/e2e/window/desktopSession';
import type { MeasuredScenarios } from './measure';
import type { ScenarioInfo } from './scenarios';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '../../apps/desktop/ui');

async function bundleScenarios(): Promise<string> {
  const outDir = await mkdtemp(path.join(tmpdir(), 'tesmora-crypto-bench-'));
  try {
    await build({
      root: uiDir,
      configFile: false,
      logLevel: 'error',
      build: {
        outDir,
        emptyOutDir: true,
        minify: true,
        lib: {
          entry: path.join(here, 'web-entry.ts'),
          formats: ['iife'],
          name: 'TesmoraCryptoBenchBundle',
          fileName: () => 'bench.js',
        },
      },
    });
    return await readFile(path.join(outDir, 'bench.js'), 'utf8');
  } finally {
    await rm(outDir, { recursive: true, force: true });
  }
}

/** Why the web-engine run cannot happen here, or null when it can. */
export function webEngineUnavailable(): string | null {
  try {
    hostBinary();
  } catch (error) {
    return (error as Error).message;
  }
  for (const tool of ['/usr/bin/Xvfb', '/usr/bin/WebKitWebDriver', '/usr/bin/dbus-run-session']) {
    if (!existsSync(tool)) return `${tool} is not installed`;
  }
  return null;
}

/** The process tree under `root`, breadth first. */
function descendants(root: number): number[] {
  const parents = new Map<number, number[]>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(parent, [...(parents.get(parent) ?? []), Number(entry)]);
    } catch {
      // The process ended while we looked.
    }
  }
  const found: number[] = [];
  for (let queue = [root]; queue.length > 0;) {
    const children = parents.get(queue.shift()!) ?? [];
    found.push(...children);
    queue.push(...children);
  }
  return found;
}

/** The window's web process (it runs the page's scripts on its main thread). */
function webProcess(): number {
  const found = descendants(process.pid).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
  if (found.length !== 1) throw new Error(`expected one web process, found ${found.length}`);
  return found[0];
}

/** CPU time the main thread of a process has run, in microseconds (wall clock would count the load). */
function mainThreadCpuMicros(pid: number): number {
  return Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) / 1000;
}

/** The scenarios loaded in the real window; `close` ends the window. */
export async function openWebEngine(quick: boolean): Promise<MeasuredScenarios> {
  const code = await bundleScenarios();
  const session = await startDesktopSession();
  try {
    await session.driver.run<null>(`${code}\nreturn null;`);
    const scenarios = await session.driver.run<ScenarioInfo[]>(
      `return await globalThis.__tesmoraCryptoBench.prepare(${quick});`,
    );
    const pid = webProcess();
    return {
      scenarios,
      setup: (index) => session.driver.run<number>(`return globalThis.__tesmoraCryptoBench.setup(${index});`),
      timedRun: async (index) => {
        const before = mainThreadCpuMicros(pid);
        await session.driver.run<null>(`return globalThis.__tesmoraCryptoBench.run(${index});`);
        return mainThreadCpuMicros(pid) - before;
      },
      close: () => session.stop(),
    };
  } catch (error) {
    await session.stop();
    throw error;
  }
}
