// `make bench` for the client's cryptography: the scenarios in the real web engine (under Node when
// the window cannot run here), side by side with native libsodium (bench_crypto_native, whose JSON
// results it reads), as CPU time per operation, medians of interleaved rounds.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  type Measurement,
  type MeasuredScenarios,
  measureRounds,
  openInNode,
} from "./measure";
import { openWebEngine, webEngineUnavailable } from "./web-engine";

interface NativeEntry {
  name: string;
  run_name?: string;
  cpu_time: number;
  time_unit: "ns" | "us" | "ms" | "s";
  run_type?: string;
  aggregate_name?: string;
}

const UNIT_TO_MICROS = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 };

function buildDir(): string {
  const here = path.dirname(fileURLToPath(import.meta.url));
  return process.env.TESMORA_BUILD_DIR || path.resolve(here, "../../build");
}

/**
 * Native CPU times in microseconds by benchmark name (without "/iterations:" or "/repeats:"): the
 * median over the repetitions where the run has them, else the single run.
 */
function nativeTimes(): Map<string, number> {
  const file = path.join(buildDir(), "bench", "bench_crypto_native.json");
  const times = new Map<string, number>();
  if (!existsSync(file)) return times;
  let report: { benchmarks: NativeEntry[] };
  try {
    report = JSON.parse(readFileSync(file, "utf8")) as {
      benchmarks: NativeEntry[];
    };
  } catch {
    return times;
  }
  for (const entry of report.benchmarks) {
    const isMedian =
      entry.run_type === "aggregate" && entry.aggregate_name === "median";
    if (entry.run_type === "aggregate" && !isMedian) continue;
    const name = (entry.run_name ?? entry.name).replace(
      /\/(iterations|repeats):\d+/g,
      "",
    );
    if (isMedian || !times.has(name))
      times.set(name, entry.cpu_time * UNIT_TO_MICROS[entry.time_unit]);
  }
  return times;
}

function formatMicros(micros: number | undefined): string {
  if (micros === undefined) return "-";
  if (micros >= 10_000) return `${(micros / 1000).toFixed(1)} ms`;
  return `${micros.toFixed(1)} µs`;
}

function printTable(ours: Measurement[], native: Map<string, number>): void {
  const rows = [
    ["scenario", "ours", "native", "ratio", "goal"],
    ...ours.map((result) => {
      const nativeMicros = native.get(result.native);
      const ratio =
        nativeMicros === undefined ? undefined : result.micros / nativeMicros;
      const goal =
        result.goal === null
          ? "-"
          : `≤ ${result.goal}×${ratio === undefined ? "" : ratio <= result.goal ? " met" : " MISSED"}`;
      return [
        result.name,
        formatMicros(result.micros),
        formatMicros(nativeMicros),
        ratio === undefined ? "-" : `${ratio.toFixed(2)}×`,
        goal,
      ];
    }),
  ];
  const widths = rows[0].map((_, column) =>
    Math.max(...rows.map((row) => row[column].length)),
  );
  for (const row of rows)
    console.log(
      row.map((cell, column) => cell.padEnd(widths[column])).join("  "),
    );
}

function option(args: string[], name: string): string | undefined {
  const prefix = `--${name}=`;
  return args.find((arg) => arg.startsWith(prefix))?.slice(prefix.length);
}

export async function main(args: string[]): Promise<number> {
  const quick = args.includes("--quick");
  const rounds = Number(option(args, "rounds") ?? (quick ? 2 : 7));
  let where = "web engine";
  let target: MeasuredScenarios | null = null;
  const unavailable = args.includes("--no-web-engine")
    ? "skipped on request"
    : webEngineUnavailable();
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
  let ours: Measurement[];
  try {
    ours = await measureRounds(target, rounds);
  } finally {
    await target.close();
  }

  const native = nativeTimes();
  console.log(
    `Client cryptography: ours = ${where}, CPU time of its scripts' thread per operation, ` +
      `median of ${rounds} interleaved rounds; native = bench_crypto_native, median CPU time`,
  );
  if (native.size === 0)
    console.log(
      "native: not measured (run bench_crypto_native first; make bench does)",
    );
  printTable(ours, native);
  return 0;
}
