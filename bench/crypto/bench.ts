// `make bench` for the client's cryptography: the scenarios under Node and in the real web engine,
// side by side with native libsodium (bench_crypto_native, whose JSON results it reads).
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cryptoScenarios, type ScenarioResult } from './scenarios';
import { runInWebEngine, webEngineUnavailable } from './web-engine';

interface NativeEntry {
  name: string;
  real_time: number;
  time_unit: 'ns' | 'us' | 'ms' | 's';
  run_type?: string;
}

const UNIT_TO_MICROS = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 };

function buildDir(): string {
  const here = path.dirname(fileURLToPath(import.meta.url));
  return process.env.TESMORA_BUILD_DIR || path.resolve(here, '../../build');
}

/** Native times in microseconds by benchmark name (without an "/iterations:" suffix). */
function nativeTimes(): Map<string, number> {
  const file = path.join(buildDir(), 'bench', 'bench_crypto_native.json');
  const times = new Map<string, number>();
  if (!existsSync(file)) return times;
  const report = JSON.parse(readFileSync(file, 'utf8')) as { benchmarks: NativeEntry[] };
  for (const entry of report.benchmarks) {
    if (entry.run_type && entry.run_type !== 'iteration') continue;
    times.set(entry.name.replace(/\/iterations:\d+$/, ''), entry.real_time * UNIT_TO_MICROS[entry.time_unit]);
  }
  return times;
}

function formatMicros(micros: number | undefined): string {
  if (micros === undefined) return '-';
  if (micros >= 10_000) return `${(micros / 1000).toFixed(1)} ms`;
  return `${micros.toFixed(1)} µs`;
}

function ratio(value: number | undefined, native: number | undefined): string {
  return value === undefined || native === undefined ? '-' : `${(value / native).toFixed(1)}×`;
}

function printTable(node: ScenarioResult[], web: ScenarioResult[], native: Map<string, number>): void {
  const webByName = new Map(web.map((result) => [result.name, result.micros]));
  const rows = [
    ['scenario', 'Node', 'web engine', 'native', 'web/native', 'Node/native'],
    ...node.map((result) => {
      const nativeMicros = native.get(result.native);
      const webMicros = webByName.get(result.name);
      return [
        result.name,
        formatMicros(result.micros),
        formatMicros(webMicros),
        formatMicros(nativeMicros),
        ratio(webMicros, nativeMicros),
        ratio(result.micros, nativeMicros),
      ];
    }),
  ];
  const widths = rows[0].map((_, column) => Math.max(...rows.map((row) => row[column].length)));
  for (const row of rows) console.log(row.map((cell, column) => cell.padEnd(widths[column])).join('  '));
}

export async function main(args: string[]): Promise<number> {
  const quick = args.includes('--quick');
  console.log('Client cryptography (mean time per scenario run; wall clock)');
  const node: ScenarioResult[] = [];
  for (const scenario of await cryptoScenarios({ quick })) node.push(scenario.run());

  let web: ScenarioResult[] = [];
  const unavailable = args.includes('--no-web-engine') ? 'skipped on request' : webEngineUnavailable();
  if (unavailable) {
    console.log(`web engine: not measured (${unavailable})`);
  } else {
    try {
      web = await runInWebEngine(quick);
    } catch (error) {
      console.log(`web engine: not measured (${(error as Error).message})`);
    }
  }

  const native = nativeTimes();
  if (native.size === 0) console.log('native: not measured (run bench_crypto_native first; make bench does)');
  printTable(node, web, native);
  return 0;
}
