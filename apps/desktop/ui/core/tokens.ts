// Access-token freshness and refresh: single flight within the page, serialised across windows
// by a Web Lock, with the checks that keep two windows from undoing each other's rotation.
import { API_BASE_PATH, REFRESH_LOCK_NAME, STORAGE_KEYS, TOKEN_FRESHNESS_MARGIN_MS } from './constants';
import { readJsonTolerant } from './responses';
import { getServerUrl } from './serverUrl';
import { endSession, storeTokens } from './session';
import { readItem } from './storage';

/** Expiry of a signed token in ms since the epoch, from its payload's numeric `exp`; null if unreadable. */
export function tokenExpiry(token: string | null | undefined): number | null {
  if (!token) return null;
  try {
    const part = token.split('.')[1];
    if (!part) return null;
    const base64 = part.replace(/-/g, '+').replace(/_/g, '/');
    const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
    const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder().decode(bytes));
    const exp = (payload as { exp?: unknown } | null)?.exp;
    return typeof exp === 'number' && Number.isFinite(exp) ? exp * 1000 : null;
  } catch {
    return null;
  }
}

export function isTokenFresh(token: string | null | undefined, now: number = Date.now()): boolean {
  const expiry = tokenExpiry(token);
  return expiry !== null && expiry - now > TOKEN_FRESHNESS_MARGIN_MS;
}

/** A token fit to send, refreshing first when the stored one is near expiry; null when signed out. */
export async function getValidToken(): Promise<string | null> {
  const token = readItem(STORAGE_KEYS.token);
  if (!token && !readItem(STORAGE_KEYS.refreshToken)) return null;
  if (isTokenFresh(token)) return token;
  return refreshTokens();
}

let refreshInFlight: Promise<string | null> | null = null;

interface LockManagerLike {
  request<T>(name: string, options: { mode: 'exclusive' }, callback: () => Promise<T>): Promise<T>;
}

function lockManager(): LockManagerLike | null {
  const locks = (globalThis.navigator as { locks?: LockManagerLike } | undefined)?.locks;
  return locks && typeof locks.request === 'function' ? locks : null;
}

/** New access token, or null. Concurrent callers share one refresh; a later need starts a new one. */
export function refreshTokens(staleToken?: string | null): Promise<string | null> {
  if (refreshInFlight) return refreshInFlight;
  const locks = lockManager();
  const run = locks
    ? locks.request(REFRESH_LOCK_NAME, { mode: 'exclusive' }, () => refreshBody(staleToken))
    : refreshBody(staleToken);
  const flight = run.finally(() => {
    if (refreshInFlight === flight) refreshInFlight = null;
  });
  refreshInFlight = flight;
  return flight;
}

async function refreshBody(staleToken: string | null | undefined): Promise<string | null> {
  // Another window may have refreshed while this one waited for the lock.
  const current = readItem(STORAGE_KEYS.token);
  if (current && current !== staleToken && isTokenFresh(current)) return current;

  const refreshToken = readItem(STORAGE_KEYS.refreshToken);
  if (!refreshToken) return null;

  let response: Response;
  try {
    response = await fetch(`${getServerUrl()}${API_BASE_PATH}/auth/refresh`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refresh_token: refreshToken }),
    });
  } catch {
    return null;
  }

  if (response.ok) {
    const body = (await readJsonTolerant(response)) as { token?: unknown; refresh_token?: unknown } | null;
    if (typeof body?.token !== 'string' || !body.token) return null;
    storeTokens(body.token, typeof body.refresh_token === 'string' ? body.refresh_token : null);
    return body.token;
  }

  if (response.status === 401) {
    // A rotation by another window makes the token we sent stale, not the session.
    if (readItem(STORAGE_KEYS.refreshToken) !== refreshToken) return readItem(STORAGE_KEYS.token);
    const body = (await readJsonTolerant(response)) as { error?: unknown } | null;
    endSession(typeof body?.error === 'string' ? body.error : null);
    return null;
  }

  // Any other refusal keeps the session; the next request tries again.
  return null;
}
