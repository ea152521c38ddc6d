// `node bench/media/run-latency.mjs`: mouth-to-ear delay of an audio call between the desktop window
// and a Chromium page, both ways. Prints numbers; asserts nothing.
import { fileURLToPath } from 'node:url';
import { runTypeScriptMain } from '../../apps/desktop/ui/crypto/vectors/ts-entry.mjs';

process.exitCode = await runTypeScriptMain(
  fileURLToPath(new URL('./latency.ts', import.meta.url)),
  process.argv.slice(2),
);
