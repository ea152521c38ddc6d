// Where the suites find the built pieces.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const REPO_DIR = path.resolve(UI_DIR, '../../..');
export const UI_DIST_DIR = path.join(UI_DIR, 'dist');

/** The CMake build directory: TESMORA_BUILD_DIR when set (make test-e2e sets it), else build/. */
export function buildDir(): string {
  return process.env.TESMORA_BUILD_DIR || path.join(REPO_DIR, 'build');
}

export function serverBinary(): string {
  const binary = path.join(buildDir(), 'apps/server/tesmora-server');
  if (!existsSync(binary)) throw new Error(`reference server not built: ${binary} (run make build)`);
  return binary;
}
