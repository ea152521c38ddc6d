// The device's encrypted cache of the newest messages per channel and conversation, kept by the
// host in SQLite and reached through the SQL bridge. Texts are sealed under a key derived from the
// device identity, so the file alone reveals nothing and another identity's rows read as absent.
// Everything here is best-effort: reads degrade to an empty list, writes to a console warning.
import { openSealedText, sealText } from '../crypto/boxes';
import { fromBase64 } from '../crypto/encoding';
import { deriveCacheKey } from '../crypto/hkdf';
import { ensureDeviceIdentity } from '../crypto/identity';
import { ensureCryptoLibrary } from '../crypto/sodium';
import type { SqlDatabase, SqlValue } from '../host/sql';
import { CACHE_DATABASE, CACHE_ROW_LIMIT } from './constants';

export interface CachedChannelMessage {
  id: string;
  channel_id: string;
  user_id: string;
  username: string;
  nickname: string | null;
  avatar_url: string | null;
  patron_tier: string | null;
  /** The plain text. */
  content: string;
  created_at: string;
  is_edited: boolean;
  updated_at: string | null;
}

export interface CachedConversationMessage {
  id: string;
  conversation_id: string;
  user_id: string;
  username: string;
  content: string;
  created_at: string;
  is_edited: boolean;
}

/** What callers hand to a replacement: the records in display order with their plain text. */
export type ChannelCacheInput = Omit<CachedChannelMessage, 'channel_id'> & { channel_id?: string };
export type ConversationCacheInput = Omit<CachedConversationMessage, 'conversation_id'> & { conversation_id?: string };

interface SealedRow {
  content: unknown;
  nonce: unknown;
}

let opening: Promise<SqlDatabase> | null = null;

/** The cache database, loaded once per page; a failed load keeps failing for the page's life. */
export function openMessageCache(): Promise<SqlDatabase> {
  if (!opening) {
    opening = import('../host/sql').then(({ SqlDatabase }) => SqlDatabase.load(CACHE_DATABASE));
    // Callers see the failure; this only keeps an unobserved rejection quiet.
    opening.catch(() => undefined);
  }
  return opening;
}

export async function messageCacheKey(): Promise<Uint8Array> {
  const identity = await ensureDeviceIdentity();
  await ensureCryptoLibrary();
  return deriveCacheKey(fromBase64(identity.privateKey));
}

export function sealCacheText(text: string, key: Uint8Array): { content: string; nonce: string } {
  const sealed = sealText(key, text);
  return { content: sealed.ciphertext, nonce: sealed.nonce };
}

export function openCacheText(row: SealedRow, key: Uint8Array): string | null {
  return openSealedText(key, row.content, row.nonce);
}

const nullable = (value: unknown): string | null => (value === null || value === undefined ? null : String(value));

async function readRows<T>(query: string, ownerId: string, build: (row: Record<string, unknown>, text: string) => T) {
  try {
    const database = await openMessageCache();
    const rows = await database.select<Record<string, unknown>>(query, [ownerId, CACHE_ROW_LIMIT]);
    const key = await messageCacheKey();
    const records: T[] = [];
    for (const row of rows) {
      const text = openCacheText(row as unknown as SealedRow, key);
      if (text !== null) records.push(build(row, text));
    }
    return records.reverse();
  } catch {
    return [];
  }
}

export function readChannelCache(channelId: string): Promise<CachedChannelMessage[]> {
  return readRows(
    'SELECT * FROM cached_channel_messages WHERE channel_id = $1 ORDER BY created_at DESC, id DESC LIMIT $2',
    channelId,
    (row, content) => ({
      id: String(row.id),
      channel_id: String(row.channel_id),
      user_id: String(row.user_id),
      username: String(row.username),
      nickname: nullable(row.nickname),
      avatar_url: nullable(row.avatar_url),
      patron_tier: nullable(row.patron_tier),
      content,
      created_at: String(row.created_at),
      is_edited: Number(row.is_edited) !== 0,
      updated_at: nullable(row.updated_at),
    }),
  );
}

export function readConversationCache(conversationId: string): Promise<CachedConversationMessage[]> {
  return readRows(
    'SELECT * FROM cached_conversation_messages WHERE conversation_id = $1 ORDER BY created_at DESC, id DESC LIMIT $2',
    conversationId,
    (row, content) => ({
      id: String(row.id),
      conversation_id: String(row.conversation_id),
      user_id: String(row.user_id),
      username: String(row.username),
      content,
      created_at: String(row.created_at),
      is_edited: Number(row.is_edited) !== 0,
    }),
  );
}

/**
 * Deletes the owner's rows and inserts the newest of the given records, statement by statement
 * (no transaction): a failure stops where it is and the next replacement repairs the rest.
 */
async function replaceRows<T extends { content: string }>(
  deleteQuery: string,
  insertQuery: string,
  ownerId: string,
  records: readonly T[],
  values: (record: T, sealed: { content: string; nonce: string }) => SqlValue[],
  warning: string,
): Promise<void> {
  try {
    const database = await openMessageCache();
    const key = await messageCacheKey();
    const kept = records.slice(-CACHE_ROW_LIMIT);
    await database.execute(deleteQuery, [ownerId]);
    for (const record of kept) {
      await database.execute(insertQuery, values(record, sealCacheText(record.content, key)));
    }
  } catch (error) {
    console.warn(warning, error);
  }
}

export function replaceChannelCache(channelId: string, messages: readonly ChannelCacheInput[]): Promise<void> {
  return replaceRows(
    'DELETE FROM cached_channel_messages WHERE channel_id = $1',
    'INSERT INTO cached_channel_messages (id, channel_id, user_id, username, nickname, avatar_url, patron_tier, ' +
      'content, nonce, created_at, is_edited, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)',
    channelId,
    messages,
    (message, sealed) => [
      message.id,
      channelId,
      message.user_id,
      message.username,
      message.nickname ?? null,
      message.avatar_url ?? null,
      message.patron_tier ?? null,
      sealed.content,
      sealed.nonce,
      message.created_at,
      message.is_edited ? 1 : 0,
      message.updated_at ?? null,
    ],
    'Failed to update the local message cache for this channel (fast-start next time will fall back to a network fetch):',
  );
}

export function replaceConversationCache(
  conversationId: string,
  messages: readonly ConversationCacheInput[],
): Promise<void> {
  return replaceRows(
    'DELETE FROM cached_conversation_messages WHERE conversation_id = $1',
    'INSERT INTO cached_conversation_messages (id, conversation_id, user_id, username, content, nonce, ' +
      'created_at, is_edited) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)',
    conversationId,
    messages,
    (message, sealed) => [
      message.id,
      conversationId,
      message.user_id,
      message.username,
      sealed.content,
      sealed.nonce,
      message.created_at,
      message.is_edited ? 1 : 0,
    ],
    'Failed to update the local message cache for this conversation (fast-start next time will fall back to a network fetch):',
  );
}

export async function deleteChannelCacheRow(messageId: string): Promise<void> {
  try {
    await (await openMessageCache()).execute('DELETE FROM cached_channel_messages WHERE id = $1', [messageId]);
  } catch {
    // Best effort: the next replacement of that channel drops the row anyway.
  }
}

export async function clearMessageCache(): Promise<void> {
  try {
    const database = await openMessageCache();
    await database.execute('DELETE FROM cached_channel_messages', []);
    await database.execute('DELETE FROM cached_conversation_messages', []);
  } catch {
    // Best effort, as every cache operation.
  }
}
