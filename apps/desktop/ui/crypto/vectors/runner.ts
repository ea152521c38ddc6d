// Known-answer vector runner: reads every known file of a vector directory, runs each case, prints
// one line per failing case and a last line "N passed, M failed".
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ensureCryptoLibrary } from '../sodium';
import { boxCases } from './box-vectors';
import type { VectorCase } from './expect';
import { hkdfCases } from './hkdf-vectors';
import { keyBackupCases } from './key-backup-vectors';
import { pickleCases } from './pickle-vectors';
import { ratchetCases } from './ratchet-vectors';
import { x3dhCases } from './x3dh-vectors';

type CaseBuilder = (data: never) => VectorCase[];

const FILES: Record<string, CaseBuilder> = {
  'hkdf.json': hkdfCases,
  'x3dh.json': x3dhCases,
  'ratchet.json': ratchetCases,
  'boxes.json': boxCases,
  'key_backup.json': keyBackupCases,
  'pickle.json': pickleCases,
};

const COMMON_FIELDS = ['description', 'spec', 'encoding', 'seed', 'randomness'];

export interface RunSummary {
  passed: number;
  failed: number;
  failures: string[];
}

function describe(error: unknown): string {
  return error instanceof Error
    ? `${error.name === 'VectorMismatch' ? '' : `${error.name}: `}${error.message}`
    : String(error);
}

export async function runVectorDirectory(directory: string): Promise<RunSummary> {
  const summary: RunSummary = { passed: 0, failed: 0, failures: [] };
  const fail = (name: string, reason: string) => {
    summary.failed += 1;
    summary.failures.push(`FAIL ${name}: ${reason}`);
  };

  await ensureCryptoLibrary();
  let entries: string[];
  try {
    entries = readdirSync(directory)
      .filter((entry) => entry in FILES)
      .sort();
  } catch (error) {
    fail(directory, describe(error));
    return summary;
  }
  if (entries.length === 0) fail(directory, 'no vector files found');

  for (const file of entries) {
    let cases: VectorCase[];
    try {
      const data = JSON.parse(readFileSync(join(directory, file), 'utf8')) as Record<string, unknown>;
      const missing = COMMON_FIELDS.filter((field) => !(field in data));
      if (missing.length) throw new Error(`missing ${missing.join(', ')}`);
      cases = FILES[file](data as never);
    } catch (error) {
      fail(file, describe(error));
      continue;
    }
    for (const vectorCase of cases) {
      try {
        await vectorCase.run();
        summary.passed += 1;
      } catch (error) {
        fail(`${file} ${vectorCase.name}`, describe(error));
      }
    }
  }
  return summary;
}

/** Entry point: prints the failures and the totals; resolves to the process exit code. */
export async function main(args: string[]): Promise<number> {
  if (args.length !== 1) {
    console.log('usage: vectors <vector directory>');
    console.log('0 passed, 1 failed');
    return 2;
  }
  const summary = await runVectorDirectory(args[0]);
  for (const line of summary.failures) console.log(line);
  console.log(`${summary.passed} passed, ${summary.failed} failed`);
  return summary.failed === 0 ? 0 : 1;
}
