// The encrypted message cache over the SQL bridge, against a real SQLite engine migrated with the
// host's own schema.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearDeviceIdentity } from '../crypto/identity';
import { ensureCryptoLibrary } from '../crypto/sodium';
import { storeIdentity } from '../crypto/testing/local-device';
import { newKeyPair } from '../crypto/testing/sessions';
import { installSqlHost, type TestSqlHost } from './testing/sqlHost';

type CacheModule = typeof import('./messageCache');
let cache: CacheModule;
let sql: TestSqlHost;

beforeAll(async () => {
  await ensureCryptoLibrary();
});

beforeEach(async () => {
  // A fresh module per test: the opened database is remembered for the page's life.
  vi.resetModules();
  clearDeviceIdentity();
  localStorage.clear();
  storeIdentity(newKeyPair(), 'device-1');
  sql = await installSqlHost();
  cache = await import('./messageCache');
});

afterEach(() => {
  sql.host.uninstall();
  vi.restoreAllMocks();
});

function channelMessage(n: number, overrides: Record<string, unknown> = {}) {
  return {
    id: `m${String(n).padStart(4, '0')}`,
    user_id: 'u1',
    username: 'alice',
    nickname: null,
    avatar_url: null,
    patron_tier: null,
    content: `text ${n}`,
    created_at: `2024-01-01T00:${String(Math.floor(n / 60)).padStart(2, '0')}:${String(n % 60).padStart(2, '0')}Z`,
    is_edited: false,
    updated_at: null,
    ...overrides,
  };
}

describe('channel cache', () => {
  it('keeps the newest 50 of 120 and reads them back oldest first, sealed at rest', async () => {
    const messages = Array.from({ length: 120 }, (_, i) => channelMessage(i));
    await cache.replaceChannelCache('c1', messages);

    const stored = sql.rows('SELECT content, nonce, channel_id FROM cached_channel_messages');
    expect(stored).toHaveLength(50);
    expect(stored.every((row) => !String(row.content).includes('text') && row.channel_id === 'c1')).toBe(true);

    const read = await cache.readChannelCache('c1');
    expect(read.map((record) => record.content)).toEqual(messages.slice(70).map((m) => m.content));
    expect(read[0]).toEqual({ ...messages[70], channel_id: 'c1' });
  });

  it('stores the channel argument, maps is_edited both ways and keeps nullable fields', async () => {
    await cache.replaceChannelCache('c1', [
      channelMessage(1, { channel_id: 'elsewhere', is_edited: true, updated_at: '2024-02-02T00:00:00Z' }),
      channelMessage(2, { nickname: 'Al', avatar_url: '/a.png', patron_tier: 'guild' }),
    ]);
    expect(sql.rows('SELECT is_edited FROM cached_channel_messages ORDER BY id')).toEqual([
      { is_edited: 1 },
      { is_edited: 0 },
    ]);
    const [first, second] = await cache.readChannelCache('c1');
    expect(first).toMatchObject({ channel_id: 'c1', is_edited: true, updated_at: '2024-02-02T00:00:00Z' });
    expect(second).toMatchObject({ is_edited: false, nickname: 'Al', avatar_url: '/a.png', patron_tier: 'guild' });
  });

  it('skips a tampered row and returns the rest', async () => {
    await cache.replaceChannelCache('c1', [channelMessage(1), channelMessage(2), channelMessage(3)]);
    const [{ nonce }] = sql.rows('SELECT nonce FROM cached_channel_messages WHERE id = $1', ['m0001']);
    sql.run('UPDATE cached_channel_messages SET nonce = $1 WHERE id = $2', [
      String(nonce).replace(/^./, (c) => (c === 'A' ? 'B' : 'A')),
      'm0001',
    ]);
    const [{ content }] = sql.rows('SELECT content FROM cached_channel_messages WHERE id = $1', ['m0003']);
    sql.run('UPDATE cached_channel_messages SET content = $1 WHERE id = $2', [`x${String(content).slice(1)}`, 'm0003']);

    expect((await cache.readChannelCache('c1')).map((record) => record.id)).toEqual(['m0002']);
  });

  it('orders equal creation times by id', async () => {
    const at = '2024-01-01T00:00:00Z';
    await cache.replaceChannelCache('c1', [
      channelMessage(1, { id: 'b', created_at: at }),
      channelMessage(2, { id: 'c', created_at: at }),
      channelMessage(3, { id: 'a', created_at: at }),
    ]);
    expect((await cache.readChannelCache('c1')).map((record) => record.id)).toEqual(['a', 'b', 'c']);
  });

  it('stops at a duplicate id with the warning, keeping the rows inserted before it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await cache.replaceChannelCache('c1', [channelMessage(1), channelMessage(2), channelMessage(1), channelMessage(3)]);
    expect(warn).toHaveBeenCalledWith(
      'Failed to update the local message cache for this channel (fast-start next time will fall back to a network fetch):',
      expect.anything(),
    );
    expect((await cache.readChannelCache('c1')).map((record) => record.id)).toEqual(['m0001', 'm0002']);
  });

  it('empties a channel with an empty list, deletes single rows, and leaves other channels alone', async () => {
    await cache.replaceChannelCache('c1', [channelMessage(1), channelMessage(2)]);
    await cache.replaceChannelCache('c2', [channelMessage(3)]);
    await cache.deleteChannelCacheRow('m0002');
    expect((await cache.readChannelCache('c1')).map((record) => record.id)).toEqual(['m0001']);
    await cache.replaceChannelCache('c1', []);
    expect(await cache.readChannelCache('c1')).toEqual([]);
    expect((await cache.readChannelCache('c2')).map((record) => record.id)).toEqual(['m0003']);
  });

  it('reads nothing under another device identity', async () => {
    await cache.replaceChannelCache('c1', [channelMessage(1)]);
    // The cache's own (freshly loaded) identity module must forget the first identity.
    (await import('../crypto/identity')).clearDeviceIdentity();
    storeIdentity(newKeyPair(), 'device-2');
    expect(await cache.readChannelCache('c1')).toEqual([]);
  });
});

describe('conversation cache and clearing', () => {
  it('round-trips conversation rows and clears both tables', async () => {
    await cache.replaceConversationCache('d1', [
      {
        id: 'x1',
        user_id: 'u1',
        username: 'alice',
        content: 'hi',
        created_at: '2024-01-01T00:00:01Z',
        is_edited: false,
      },
      { id: 'x2', user_id: 'u2', username: 'bob', content: 'yo', created_at: '2024-01-01T00:00:02Z', is_edited: true },
    ]);
    await cache.replaceChannelCache('c1', [channelMessage(1)]);
    expect(await cache.readConversationCache('d1')).toEqual([
      {
        id: 'x1',
        conversation_id: 'd1',
        user_id: 'u1',
        username: 'alice',
        content: 'hi',
        created_at: '2024-01-01T00:00:01Z',
        is_edited: false,
      },
      {
        id: 'x2',
        conversation_id: 'd1',
        user_id: 'u2',
        username: 'bob',
        content: 'yo',
        created_at: '2024-01-01T00:00:02Z',
        is_edited: true,
      },
    ]);
    await cache.clearMessageCache();
    expect(await cache.readConversationCache('d1')).toEqual([]);
    expect(await cache.readChannelCache('c1')).toEqual([]);
    expect(sql.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'cached_%'")).toHaveLength(2);
  });
});

describe('without a host', () => {
  it('loads once, then every operation degrades quietly; only replacements warn', async () => {
    sql.host.uninstall();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(cache.openMessageCache()).rejects.toMatchObject({ name: 'HostCommandError' });
    expect(await cache.readChannelCache('c1')).toEqual([]);
    expect(await cache.readConversationCache('d1')).toEqual([]);
    await cache.deleteChannelCacheRow('m1');
    await cache.clearMessageCache();
    expect(warn).not.toHaveBeenCalled();
    await cache.replaceChannelCache('c1', [channelMessage(1)]);
    expect(warn).toHaveBeenCalledTimes(1);

    // A host appearing later changes nothing: the failed load is remembered.
    sql = await installSqlHost();
    expect(await cache.readChannelCache('c1')).toEqual([]);
    expect(sql.host.calls).toEqual([]);
  });
});
