// The authenticated request helper every feature uses.
import { API_BASE_PATH, STORAGE_KEYS } from './constants';
import { readJsonTolerant, responseErrorText } from './responses';
import { getServerUrl } from './serverUrl';
import { readItem } from './storage';
import { getValidToken, refreshTokens } from './tokens';

/**
 * "/api/v1/" followed by the segments, each percent-encoded, so an identifier can never change
 * which resource a request reaches.
 */
export function apiPath(...segments: readonly string[]): string {
  return `${API_BASE_PATH}/${segments.map((segment) => encodeURIComponent(segment)).join('/')}`;
}

export function authHeaders(): Record<string, string> {
  const token = readItem(STORAGE_KEYS.token);
  if (!token) {
    console.warn('No auth token found in localStorage');
    return {};
  }
  return { Authorization: `Bearer ${token}` };
}

function withBearer(init: RequestInit, token: string | null): RequestInit {
  const headers = new Headers(init.headers);
  if (token) headers.set('Authorization', `Bearer ${token}`);
  return { ...init, headers };
}

/**
 * Sends with a fresh bearer token and, after a 401, refreshes once and sends once more. The body
 * may be sent twice, so callers pass text or form data, never a one-shot stream.
 */
export async function authFetch(url: string, init: RequestInit = {}): Promise<Response> {
  const token = await getValidToken();
  const first = await fetch(url, withBearer(init, token));
  if (first.status !== 401 || !readItem(STORAGE_KEYS.refreshToken)) return first;
  const renewed = await refreshTokens(token);
  if (!renewed) return first;
  return fetch(url, withBearer(init, renewed));
}

/** Authenticated JSON call to a path under "/api/v1/"; throws the server's error text on refusal. */
export async function jsonRequest<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await authFetch(getServerUrl() + path, init);
  if (!response.ok) throw new Error(await responseErrorText(response, `Request failed (${response.status})`));
  return (await readJsonTolerant(response)) as T;
}
