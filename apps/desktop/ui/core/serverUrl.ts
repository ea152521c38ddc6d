// The address of the chat server the user chose, and the media-address rule built on it.
import { DEFAULT_SERVER_URL, EXAMPLE_SERVER_HOST, STORAGE_KEYS } from './constants';
import { readItem, removeItem, writeItem } from './storage';

export function getServerUrl(): string {
  return readItem(STORAGE_KEYS.serverUrl) || DEFAULT_SERVER_URL;
}

/** The gateway lives on the same origin: http → ws, https → wss. */
export function getGatewayBaseUrl(): string {
  return getServerUrl().replace(/^http/i, 'ws');
}

/** Normalises what the user typed to an origin, stores it and returns it; throws a user-facing error. */
export function setServerUrl(input: string): string {
  let url: URL;
  try {
    url = new URL(input.trim());
  } catch {
    throw new Error(`Enter a full address, like https://${EXAMPLE_SERVER_HOST}`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new Error('The server address must start with http:// or https://');
  }
  const origin = url.origin;
  if (origin === DEFAULT_SERVER_URL) removeItem(STORAGE_KEYS.serverUrl);
  else writeItem(STORAGE_KEYS.serverUrl, origin);
  return origin;
}

/** Server-relative media paths get the server origin; absolute http(s) and blob addresses pass. */
export function resolveServerUrl(path: string | null | undefined): string {
  if (!path) return '';
  if (/^(https?:|blob:)/i.test(path)) return path;
  return getServerUrl() + path;
}
