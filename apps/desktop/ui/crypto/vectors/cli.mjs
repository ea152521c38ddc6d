// `npm run vectors -- <dir>`: the known-answer vector runner.
import { fileURLToPath } from 'node:url';
import { runTypeScriptMain } from './ts-entry.mjs';

process.exitCode = await runTypeScriptMain(
  fileURLToPath(new URL('./runner.ts', import.meta.url)),
  process.argv.slice(2),
);
