// `node bench/chat/run-bench.mjs [--quick]`: opening, search, live-soak and memory figures of the
// chat views in the real desktop window. Prints numbers; asserts nothing.
import { fileURLToPath } from 'node:url';
import { runTypeScriptMain } from '../../apps/desktop/ui/crypto/vectors/ts-entry.mjs';

process.exitCode = await runTypeScriptMain(
  fileURLToPath(new URL('./bench.ts', import.meta.url)),
  process.argv.slice(2),
);
