// `npm --prefix apps/desktop/ui run bench`: the TypeScript benchmark runner under Node.
import { fileURLToPath } from 'node:url';
import { runTypeScriptMain } from '../../apps/desktop/ui/crypto/vectors/ts-entry.mjs';

process.exitCode = await runTypeScriptMain(
  fileURLToPath(new URL('./bench.ts', import.meta.url)),
  process.argv.slice(2),
);
