// The resource gauge's figures: what the native command answers, and how the widget words and
// draws them. Pure functions; the monitor and the widget hold no rules of their own.

export const GAUGE_COMMAND = 'get_gauge_stats';
export const GAUGE_POLL_MS = 1500;
export const GAUGE_HISTORY_LENGTH = 30;
/** The sparkline's drawing box, in its own units; the view stretches it to the panel. */
export const SPARKLINE_WIDTH = 100;
export const SPARKLINE_HEIGHT = 24;

const BYTES_PER_MIB = 1048576;

export interface ProcessGroup {
  name: string;
  process_count: number;
  memory_bytes: number;
}

export interface GaugeStats {
  app_memory_bytes: number;
  app_cpu_percent: number;
  total_memory_bytes: number;
  total_cpu_percent: number;
  process_count: number;
  other_processes: ProcessGroup[];
}

export const toMiB = (bytes: number): number => bytes / BYTES_PER_MIB;

/** The history after one more sample: oldest first, never longer than the limit. */
export function pushSample(history: readonly number[], sample: number, limit = GAUGE_HISTORY_LENGTH): number[] {
  return [...history, sample].slice(-limit);
}

/** The always-visible button's text. */
export function compactLabel(appMiB: number | null, appCpu: number | null): string {
  if (appMiB === null) return '[ measuring... ]';
  return `[ ${appMiB.toFixed(0)} MB | ${(appCpu ?? 0).toFixed(1)}% CPU ]`;
}

/** A memory figure of the panel: one decimal and the unit, or "--" before any answer. */
export function megabytes(mib: number | null): string {
  return mib === null ? '--' : `${mib.toFixed(1)} MB`;
}

/** The sparkline's points ("x,y" pairs), or null when fewer than two samples exist. */
export function sparklinePoints(samples: readonly number[]): string | null {
  const n = samples.length;
  if (n < 2) return null;
  const max = Math.max(...samples);
  const min = Math.min(...samples);
  const range = max - min || 1;
  return samples
    .map((sample, i) => {
      const x = (i / (n - 1)) * SPARKLINE_WIDTH;
      const y = SPARKLINE_HEIGHT - ((sample - min) / range) * SPARKLINE_HEIGHT;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
}

/** The caption under the sparkline: how many samples and roughly how many seconds they span. */
export function sparklineCaption(samples: number): string {
  return `last ${samples} samples (~${((samples * GAUGE_POLL_MS) / 1000).toFixed(0)}s)`;
}
