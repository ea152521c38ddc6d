// `node bench/media/run-bench.mjs [--seconds N]`: CPU and memory of the desktop window during an
// audio call and an audio + video call with a Chromium page, beside Chromium doing the same work.
// Prints numbers; asserts nothing.
import { fileURLToPath } from 'node:url';
import { runTypeScriptMain } from '../../apps/desktop/ui/crypto/vectors/ts-entry.mjs';

process.exitCode = await runTypeScriptMain(
  fileURLToPath(new URL('./bench.ts', import.meta.url)),
  process.argv.slice(2),
);
