// Interleaved rounds over the scenarios: every round sets up and times each scenario once, in turn,
// so a spell of load on the shared machine touches all of them alike; the median of the rounds is
// reported. Times are CPU time of the thread running the scenarios, per operation (CPU time still
// grows when the machine is busy, as the cores and their caches are shared).
import { cryptoScenarios, type ScenarioInfo } from './scenarios';

/** Scenarios ready to be measured somewhere (under Node, or in the web engine). */
export interface MeasuredScenarios {
  scenarios: ScenarioInfo[];
  /** Prepares one timed call; answers how many operations it holds. */
  setup(index: number): Promise<number>;
  /** Runs the call prepared last; answers the CPU time it took, in microseconds. */
  timedRun(index: number): Promise<number>;
  close(): Promise<void>;
}

export interface Measurement extends ScenarioInfo {
  /** Median CPU time per operation, in microseconds. */
  micros: number;
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/**
 * One warm-up round (not counted), then `rounds` interleaved rounds; `afterRound` runs after each
 * counted one (the native pass, so that both sides see the same load).
 */
export async function measureRounds(
  target: MeasuredScenarios,
  rounds: number,
  afterRound: () => void = () => undefined,
): Promise<Measurement[]> {
  const samples = target.scenarios.map((): number[] => []);
  for (let round = 0; round <= rounds; round += 1) {
    for (let index = 0; index < target.scenarios.length; index += 1) {
      const operations = await target.setup(index);
      const micros = await target.timedRun(index);
      if (round > 0) samples[index].push(micros / operations);
    }
    if (round > 0) afterRound();
  }
  return target.scenarios.map((info, index) => ({
    ...info,
    micros: median(samples[index]),
  }));
}

/** The scenarios in this Node process (its CPU time: the scenarios run on its one JavaScript thread). */
export async function openInNode(quick: boolean): Promise<MeasuredScenarios> {
  const scenarios = await cryptoScenarios({ quick });
  return {
    scenarios: scenarios.map(({ name, native, goal }) => ({
      name,
      native,
      goal,
    })),
    setup: async (index) => scenarios[index].setup(),
    timedRun: async (index) => {
      const before = process.cpuUsage();
      scenarios[index].run();
      const spent = process.cpuUsage(before);
      return spent.user + spent.system;
    },
    close: async () => undefined,
  };
}
