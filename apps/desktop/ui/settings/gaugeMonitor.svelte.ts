// The gauge's polling: one reading at once, then one per interval until stopped or until a reading
// fails, after which the gauge stays hidden for the life of the view.
import { GAUGE_POLL_MS, pushSample, toMiB, type GaugeStats, type ProcessGroup } from './gauge';

export type ReadGaugeStats = () => Promise<GaugeStats>;

export class GaugeMonitor {
  appMiB = $state<number | null>(null);
  appCpu = $state<number | null>(null);
  totalMiB = $state<number | null>(null);
  totalCpu = $state<number | null>(null);
  processCount = $state<number | null>(null);
  groups = $state.raw<ProcessGroup[]>([]);
  history = $state.raw<number[]>([]);
  failed = $state(false);

  #read: ReadGaugeStats;
  #interval: number;
  #timer: ReturnType<typeof setInterval> | undefined;

  constructor(read: ReadGaugeStats, interval = GAUGE_POLL_MS) {
    this.#read = read;
    this.#interval = interval;
  }

  start(): void {
    if (this.failed || this.#timer !== undefined) return;
    this.#timer = setInterval(() => void this.poll(), this.#interval);
    void this.poll();
  }

  stop(): void {
    clearInterval(this.#timer);
    this.#timer = undefined;
  }

  // The next poll does not wait for a pending one: answers apply in the order they arrive.
  async poll(): Promise<void> {
    try {
      this.#apply(await this.#read());
    } catch (error) {
      console.error('Tesmora Gauge: failed to read system stats', error);
      this.failed = true;
      this.stop();
    }
  }

  #apply(stats: GaugeStats): void {
    if (this.failed) return;
    const appMiB = toMiB(stats.app_memory_bytes);
    this.appMiB = appMiB;
    this.appCpu = stats.app_cpu_percent;
    this.totalMiB = toMiB(stats.total_memory_bytes);
    this.totalCpu = stats.total_cpu_percent;
    this.processCount = stats.process_count;
    this.groups = stats.other_processes;
    this.history = pushSample(this.history, appMiB);
  }
}
