// `node bench/chat/run-bench.mjs [--quick]`: channel-opening, search and memory figures of the
// chat view in the real desktop window. Prints numbers; asserts nothing.
import { fileURLToPath } from 'node:url';
import { runTypeScriptMain } from '../../apps/desktop/ui/crypto/vectors/ts-entry.mjs';

process.exitCode = await runTypeScriptMain(
  fileURLToPath(new URL('./bench.ts', import.meta.url)),
  process.argv.slice(2),
);
