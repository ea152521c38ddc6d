// boxes.json: public-key boxes, cache and decrypted-store sealing, attachment files.
import { fromBase64, utf8Decode } from '../encoding';
import {
  boxKey,
  boxText,
  decryptFile,
  encryptFile,
  openBoxedKey,
  openBoxedText,
  openSealedText,
  sealText,
} from '../boxes';
import { deriveCacheKey, deriveHistoryKey } from '../hkdf';
import { openHistoryRecord, sealHistoryRecord } from '../history-record';
import { b64, expectSame, expectX25519Pair, type VectorCase, withDraws, type X25519Pair } from './expect';

interface BoxCase {
  name: string;
  operation: 'boxText' | 'boxKey';
  text?: string;
  payload?: string;
  sender_public_key: string;
  sender_secret_key: string;
  recipient_public_key: string;
  recipient_secret_key: string;
  nonce: string;
  ciphertext: string;
}

interface BoxOpenNegative {
  name: string;
  operation?: 'boxText' | 'boxKey';
  ciphertext: string;
  nonce: string;
  sender_public_key: string;
  recipient_secret_key: string;
  expected: string | null;
}

interface CacheSeal {
  name: string;
  identity_secret_key: string;
  cache_key: string;
  text: string;
  nonce: string;
  content: string;
}

interface CacheOpenNegative {
  name: string;
  identity_secret_key: string;
  content: string;
  nonce: string;
  expected: string | null;
}

interface StoreCase {
  name: string;
  identity_secret_key: string;
  history_key: string;
  text: string;
  record: { id: string; ciphertext: string; nonce: string };
}

interface FileCase {
  name: string;
  file_key: string;
  nonce: string;
  plaintext: string;
  plaintext_text?: string;
  plaintext_size: number;
  ciphertext: string;
}

interface BoxesFile {
  box?: BoxCase[];
  box_open_negative?: BoxOpenNegative[];
  stranger_keypair?: X25519Pair;
  cache_identity_keypair?: X25519Pair;
  cache_seal?: CacheSeal[];
  cache_open_negative?: CacheOpenNegative[];
  decrypted_store?: StoreCase[];
  file?: FileCase[];
}

function boxCase(c: BoxCase): VectorCase {
  return {
    name: `box ${c.name}`,
    run: () => {
      expectX25519Pair('sender', { publicKey: c.sender_public_key, secretKey: c.sender_secret_key });
      expectX25519Pair('recipient', { publicKey: c.recipient_public_key, secretKey: c.recipient_secret_key });
      const isKey = c.operation === 'boxKey';
      const { result: sealed } = withDraws([b64(c.nonce)], () =>
        isKey
          ? boxKey(b64(c.payload ?? ''), c.recipient_public_key, c.sender_secret_key)
          : boxText(c.text ?? '', c.recipient_public_key, c.sender_secret_key),
      );
      expectSame('nonce', sealed.nonce, c.nonce);
      expectSame('ciphertext', sealed.ciphertext, c.ciphertext);
      const opened = isKey
        ? openBoxedKey(c.ciphertext, c.nonce, c.sender_public_key, c.recipient_secret_key)
        : openBoxedText(c.ciphertext, c.nonce, c.sender_public_key, c.recipient_secret_key);
      expectSame('opened', opened, isKey ? b64(c.payload ?? '') : c.text);
    },
  };
}

function boxOpenNegative(c: BoxOpenNegative): VectorCase {
  return {
    name: `box_open_negative ${c.name}`,
    run: () => {
      const opened =
        c.operation === 'boxKey'
          ? openBoxedKey(c.ciphertext, c.nonce, c.sender_public_key, c.recipient_secret_key)
          : openBoxedText(c.ciphertext, c.nonce, c.sender_public_key, c.recipient_secret_key);
      expectSame('opened', opened, c.expected);
    },
  };
}

function cacheSeal(c: CacheSeal): VectorCase {
  return {
    name: `cache_seal ${c.name}`,
    run: () => {
      const key = deriveCacheKey(b64(c.identity_secret_key));
      expectSame('cache key', key, c.cache_key);
      const { result: sealed } = withDraws([b64(c.nonce)], () => sealText(key, c.text));
      expectSame('content', sealed.ciphertext, c.content);
      expectSame('nonce', sealed.nonce, c.nonce);
      expectSame('opened', openSealedText(key, c.content, c.nonce), c.text);
    },
  };
}

function cacheOpenNegative(c: CacheOpenNegative): VectorCase {
  return {
    name: `cache_open_negative ${c.name}`,
    run: () =>
      expectSame('opened', openSealedText(deriveCacheKey(b64(c.identity_secret_key)), c.content, c.nonce), c.expected),
  };
}

function storeCase(c: StoreCase): VectorCase {
  return {
    name: `decrypted_store ${c.name}`,
    run: () => {
      const key = deriveHistoryKey(b64(c.identity_secret_key));
      expectSame('history key', key, c.history_key);
      const { result: record } = withDraws([b64(c.record.nonce)], () => sealHistoryRecord(c.record.id, c.text, key));
      expectSame('record', record, c.record);
      expectSame('opened', openHistoryRecord(c.record, key), c.text);
    },
  };
}

function fileCase(c: FileCase): VectorCase {
  return {
    name: `file ${c.name}`,
    run: () => {
      const plaintext = fromBase64(c.plaintext);
      expectSame('plaintext size', plaintext.length, c.plaintext_size);
      if (c.plaintext_text !== undefined) expectSame('plaintext text', utf8Decode(plaintext), c.plaintext_text);
      const { result: encrypted } = withDraws([b64(c.file_key), b64(c.nonce)], () => encryptFile(plaintext));
      expectSame('file key', encrypted.fileKey, c.file_key);
      expectSame('nonce', encrypted.nonce, c.nonce);
      expectSame('ciphertext', encrypted.ciphertext, c.ciphertext);
      expectSame('decrypted', decryptFile(b64(c.ciphertext), c.nonce, b64(c.file_key)), plaintext);
    },
  };
}

export function boxCases(data: BoxesFile): VectorCase[] {
  const pairs = Object.entries({
    stranger_keypair: data.stranger_keypair,
    cache_identity_keypair: data.cache_identity_keypair,
  })
    .filter((entry): entry is [string, X25519Pair] => !!entry[1])
    .map(([name, pair]) => ({ name, run: () => expectX25519Pair(name, pair) }));
  return [
    ...(data.box ?? []).map(boxCase),
    ...(data.box_open_negative ?? []).map(boxOpenNegative),
    ...pairs,
    ...(data.cache_seal ?? []).map(cacheSeal),
    ...(data.cache_open_negative ?? []).map(cacheOpenNegative),
    ...(data.decrypted_store ?? []).map(storeCase),
    ...(data.file ?? []).map(fileCase),
  ];
}
