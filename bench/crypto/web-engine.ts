// Runs the scenarios inside the real desktop window (WebKitGTK), driven by WebKitWebDriver on a
// private X display: the scenarios are bundled into one script and injected into the page.
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { hostBinary, startDesktopSession } from '../../apps/desktop/ui/e2e/window/desktopSession';
import type { ScenarioResult } from './scenarios';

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

export async function runInWebEngine(quick: boolean): Promise<ScenarioResult[]> {
  const code = await bundleScenarios();
  const session = await startDesktopSession();
  try {
    await session.driver.run<null>(`${code}\nreturn null;`);
    const count = await session.driver.run<number>(`return await globalThis.__tesmoraCryptoBench.prepare(${quick});`);
    const results: ScenarioResult[] = [];
    for (let index = 0; index < count; index += 1) {
      results.push(await session.driver.run<ScenarioResult>(`return globalThis.__tesmoraCryptoBench.run(${index});`));
    }
    return results;
  } finally {
    await session.stop();
  }
}
