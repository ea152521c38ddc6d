// The scenarios bundled for the web engine: the runner injects this into the real window and
// calls prepare() once, then run(i) for each scenario (one script call each, to stay within the
// engine's script time limit).
import { cryptoScenarios, type Scenario } from './scenarios';

let scenarios: Scenario[] = [];

const bench = {
  async prepare(quick: boolean): Promise<number> {
    scenarios = await cryptoScenarios({ quick });
    return scenarios.length;
  },
  run(index: number) {
    return scenarios[index].run();
  },
};

(globalThis as { __tesmoraCryptoBench?: typeof bench }).__tesmoraCryptoBench = bench;
