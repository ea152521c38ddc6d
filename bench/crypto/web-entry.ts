// The scenarios bundled for the web engine: the runner injects this into the real window, calls
// prepare() once, then for each measurement setup(i) and run(i), one script call each, so it can
// read the CPU time of the page's thread around run(i) alone.
import { cryptoScenarios, type Scenario, type ScenarioInfo } from './scenarios';

let scenarios: Scenario[] = [];

const bench = {
  async prepare(quick: boolean): Promise<ScenarioInfo[]> {
    scenarios = await cryptoScenarios({ quick });
    return scenarios.map(({ name, native, goal }) => ({ name, native, goal }));
  },
  setup(index: number): number {
    return scenarios[index].setup();
  },
  run(index: number): null {
    scenarios[index].run();
    return null;
  },
};

(globalThis as { __tesmoraCryptoBench?: typeof bench }).__tesmoraCryptoBench = bench;
