// `node bench/startup/run-bench.mjs [--quick]`: start-up times of the real desktop window beside
// a minimal WebKitGTK page. Prints numbers; asserts nothing.
import { fileURLToPath } from 'node:url';
import { runTypeScriptMain } from '../../apps/desktop/ui/crypto/vectors/ts-entry.mjs';

process.exitCode = await runTypeScriptMain(
  fileURLToPath(new URL('./bench.ts', import.meta.url)),
  process.argv.slice(2),
);
