import { afterEach, describe, expect, it } from 'vitest';
import { SqlDatabase } from './sql';
import { installFakeHost, type FakeHost } from './testing/fakeHost';

describe('SqlDatabase', () => {
  let host: FakeHost;
  afterEach(() => host.uninstall());

  it('maps each operation to one host command', async () => {
    host = installFakeHost({
      'plugin:sql|load': ({ db }) => db,
      'plugin:sql|execute': () => [2, 17],
      'plugin:sql|select': () => [{ id: 'm1', is_edited: 0 }],
      'plugin:sql|close': () => true,
    });
    const db = await SqlDatabase.load('sqlite:message-cache.db');
    expect(db.path).toBe('sqlite:message-cache.db');
    await expect(db.execute('DELETE FROM t WHERE id = $1', ['m1'])).resolves.toEqual({
      rowsAffected: 2,
      lastInsertId: 17,
    });
    await expect(db.select('SELECT * FROM t')).resolves.toEqual([{ id: 'm1', is_edited: 0 }]);
    await expect(SqlDatabase.get('sqlite:message-cache.db').close()).resolves.toBe(true);

    expect(host.calls.map((call) => [call.command, call.args])).toEqual([
      ['plugin:sql|load', { db: 'sqlite:message-cache.db', options: undefined }],
      ['plugin:sql|execute', { db: 'sqlite:message-cache.db', query: 'DELETE FROM t WHERE id = $1', values: ['m1'] }],
      ['plugin:sql|select', { db: 'sqlite:message-cache.db', query: 'SELECT * FROM t', values: [] }],
      ['plugin:sql|close', { db: 'sqlite:message-cache.db' }],
    ]);
  });

  it('passes the host error through as a rejection', async () => {
    host = installFakeHost({
      'plugin:sql|load': () => {
        throw new Error('database sqlite:other.db is not registered');
      },
    });
    await expect(SqlDatabase.load('sqlite:other.db')).rejects.toMatchObject({
      name: 'HostCommandError',
      message: 'database sqlite:other.db is not registered',
    });
  });
});
