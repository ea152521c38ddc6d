// A stand-in for the host's SQL service: a real SQLite engine (sql.js) in the test process, migrated
// with the very statements the host applies, answering the bridge's "plugin:sql|…" commands. Like
// the host, "$N" binds the Nth value.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import initSqlJs, { type BindValue, type Database } from 'sql.js';
import { installFakeHost, type FakeHost } from '../../host/testing/fakeHost';

const SCHEMA_SOURCE = path.resolve(__dirname, '../../../host/src/message_cache_schema.cpp');

/** The migration statements of the host's cache schema, in version order. */
export function hostCacheMigrations(): string[] {
  const source = readFileSync(SCHEMA_SOURCE, 'utf8');
  return [...source.matchAll(/R"sql\(([\s\S]*?)\)sql"/g)].map((match) => match[1]);
}

function bindings(values: unknown): Record<string, BindValue> {
  const list = Array.isArray(values) ? values : [];
  const bound: Record<string, BindValue> = {};
  list.forEach((value, index) => {
    bound[`$${index + 1}`] = typeof value === 'boolean' ? Number(value) : ((value ?? null) as BindValue);
  });
  return bound;
}

export interface TestSqlHost {
  database: Database;
  host: FakeHost;
  /** Runs a statement directly, bypassing the bridge (to tamper with rows). */
  run(query: string, values?: unknown[]): void;
  rows(query: string, values?: unknown[]): Record<string, unknown>[];
}

export async function installSqlHost(): Promise<TestSqlHost> {
  const require = createRequire(import.meta.url);
  // The engine is handed its bytes: under a test DOM sql.js would otherwise try to fetch them.
  const SQL = await initSqlJs({ wasmBinary: readFileSync(require.resolve('sql.js/dist/sql-wasm.wasm')) });
  const database = new SQL.Database();
  for (const migration of hostCacheMigrations()) database.exec(migration);

  const rows = (query: string, values: unknown[] = []) => {
    const statement = database.prepare(query);
    try {
      statement.bind(bindings(values));
      const out: Record<string, unknown>[] = [];
      while (statement.step()) out.push(statement.getAsObject());
      return out;
    } finally {
      statement.free();
    }
  };
  const host = installFakeHost({
    'plugin:sql|load': (args) => String(args.db),
    'plugin:sql|select': (args) => rows(String(args.query), args.values as unknown[]),
    'plugin:sql|execute': (args) => {
      rows(String(args.query), args.values as unknown[]);
      return [database.getRowsModified(), 0];
    },
  });
  return { database, host, run: (query, values) => void rows(query, values), rows };
}
