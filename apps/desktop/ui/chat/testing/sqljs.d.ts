// The part of sql.js's interface the test SQL host uses.
declare module 'sql.js' {
  export type BindValue = string | number | null | Uint8Array;
  export interface Statement {
    bind(values: Record<string, BindValue>): boolean;
    step(): boolean;
    getAsObject(): Record<string, unknown>;
    free(): boolean;
  }
  export interface Database {
    exec(sql: string): unknown;
    prepare(sql: string): Statement;
    getRowsModified(): number;
    close(): void;
  }
  export interface SqlJsStatic {
    Database: new () => Database;
  }
  export default function initSqlJs(config?: { wasmBinary?: Uint8Array }): Promise<SqlJsStatic>;
}
