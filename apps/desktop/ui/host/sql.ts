// The SQL bridge to the host's database service. Load this module on first use,
// `const { SqlDatabase } = await import('../host/sql')`, so it stays a small separate chunk.
// Queries use numbered placeholders "$1", "$2", … bound from `values`.
import { invokeHostCommand } from './bridge';

/** What a placeholder can be bound to; undefined travels as null. */
export type SqlValue = string | number | boolean | null | undefined;

export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

export class SqlDatabase {
  /** The database identifier the host answered, e.g. "sqlite:message-cache.db". */
  readonly path: string;

  constructor(path: string) {
    this.path = path;
  }

  /** Opens (creating and migrating it if needed) a database registered by the host. */
  static async load(db: string, options?: Record<string, unknown>): Promise<SqlDatabase> {
    return new SqlDatabase(await invokeHostCommand<string>('plugin:sql|load', { db, options }));
  }

  /** A handle for a database that is already loaded; no call is made. */
  static get(db: string): SqlDatabase {
    return new SqlDatabase(db);
  }

  async execute(query: string, values: SqlValue[] = []): Promise<QueryResult> {
    const [rowsAffected, lastInsertId] = await invokeHostCommand<[number, number]>('plugin:sql|execute', {
      db: this.path,
      query,
      values,
    });
    return { rowsAffected, lastInsertId };
  }

  async select<Row = Record<string, unknown>>(query: string, values: SqlValue[] = []): Promise<Row[]> {
    return invokeHostCommand<Row[]>('plugin:sql|select', { db: this.path, query, values });
  }

  async close(db?: string): Promise<boolean> {
    return invokeHostCommand<boolean>('plugin:sql|close', { db: db ?? this.path });
  }
}
