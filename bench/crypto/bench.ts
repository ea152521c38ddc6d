// `make bench` for the client's cryptography: the scenarios in the real web engine (under Node when
// the window cannot run here), side by side with native libsodium (bench_crypto_native, run between
// our rounds), as CPU time per operation, medians of interleaved rounds.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Measurement, type MeasuredScenarios, measureRounds, median, openInNode } from './measure';
import { openWebEngine, webEngineUnavailable } from './web-engine';

interface NativeEntry {
  name: string;
  cpu_time: number;
  time_unit: 'ns' | 'us' | 'ms' | 's';
}

const UNIT_TO_MICROS = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 };

function buildDir(): string {
  const here = path.dirname(fileURLToPath(import.meta.url));
  return process.env.TESMORA_BUILD_DIR || path.resolve(here, '../../build');
}

/**
 * Native CPU times, gathered by passes of bench_crypto_native between our rounds: the load of the
 * shared machine changes by the minute, and a ratio means something only when both sides saw it.
 */
class NativePasses {
  private readonly binary = path.join(buildDir(), 'bench', 'bench_crypto_native');
  private readonly samples = new Map<string, number[]>();

  available(): boolean {
    return existsSync(this.binary);
  }

  /** One short pass of every native benchmark (one repetition each). */
  run(): void {
    const out = path.join(tmpdir(), `tesmora-crypto-native-${process.pid}.json`);
    try {
      execFileSync(
        this.binary,
        [
          '--benchmark_repetitions=1',
          '--benchmark_min_time=0.2',
          `--benchmark_out=${out}`,
          '--benchmark_out_format=json',
        ],
        { stdio: 'ignore' },
      );
      const report = JSON.parse(readFileSync(out, 'utf8')) as { benchmarks: NativeEntry[] };
      for (const entry of report.benchmarks) {
        const name = entry.name.replace(/\/iterations:\d+$/, '');
        const micros = entry.cpu_time * UNIT_TO_MICROS[entry.time_unit];
        this.samples.set(name, [...(this.samples.get(name) ?? []), micros]);
      }
    } finally {
      rmSync(out, { force: true });
    }
  }

  /** Median CPU time per benchmark, in microseconds. */
  medians(): Map<string, number> {
    return new Map([...this.samples].map(([name, values]) => [name, median(values)]));
  }
}

function formatMicros(micros: number | undefined): string {
  if (micros === undefined) return '-';
  if (micros >= 10_000) return `${(micros / 1000).toFixed(1)} ms`;
  return `${micros.toFixed(1)} µs`;
}

function printTable(ours: Measurement[], native: Map<string, number>): void {
  const rows = [
    ['scenario', 'ours', 'native', 'ratio', 'goal'],
    ...ours.map((result) => {
      const nativeMicros = native.get(result.native);
      const ratio = nativeMicros === undefined ? undefined : result.micros / nativeMicros;
      const goal =
        result.goal === null
          ? '-'
          : `≤ ${result.goal}×${ratio === undefined ? '' : ratio <= result.goal ? ' met' : ' MISSED'}`;
      return [
        result.name,
        formatMicros(result.micros),
        formatMicros(nativeMicros),
        ratio === undefined ? '-' : `${ratio.toFixed(2)}×`,
        goal,
      ];
    }),
  ];
  const widths = rows[0].map((_, column) => Math.max(...rows.map((row) => row[column].length)));
  for (const row of rows) console.log(row.map((cell, column) => cell.padEnd(widths[column])).join('  '));
}

function option(args: string[], name: string): string | undefined {
  const prefix = `--${name}=`;
  return args.find((arg) => arg.startsWith(prefix))?.slice(prefix.length);
}

export async function main(args: string[]): Promise<number> {
  const quick = args.includes('--quick');
  const rounds = Number(option(args, 'rounds') ?? (quick ? 2 : 7));
  let where = 'web engine';
  let target: MeasuredScenarios | null = null;
  const unavailable = args.includes('--no-web-engine') ? 'skipped on request' : webEngineUnavailable();
  if (unavailable === null) {
    try {
      target = await openWebEngine(quick);
    } catch (error) {
      where = `Node (web engine failed: ${(error as Error).message})`;
    }
  } else {
    where = `Node (web engine: ${unavailable})`;
  }
  target ??= await openInNode(quick);
  const native = new NativePasses();
  let ours: Measurement[];
  try {
    ours = await measureRounds(target, rounds, () => {
      if (native.available()) native.run();
    });
  } finally {
    await target.close();
  }

  console.log(
    `Client cryptography: ours = ${where}, CPU time of its scripts' thread per operation; native = ` +
      `bench_crypto_native, CPU time; medians of ${rounds} rounds, a native pass after each of ours`,
  );
  if (!native.available()) console.log('native: not measured (bench_crypto_native is not built; make bench builds it)');
  printTable(ours, native.medians());
  return 0;
}
