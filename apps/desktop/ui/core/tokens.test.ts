import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonResponse, tokenExpiringIn, tokenWithPayload } from './testing/tokens';

vi.mock('./page', () => ({ reloadPage: vi.fn() }));
const { reloadPage } = await import('./page');
const { getValidToken, isTokenFresh, refreshTokens, tokenExpiry } = await import('./tokens');

const NOW = Date.UTC(2026, 0, 1);

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.mocked(reloadPage).mockClear();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('token expiry and freshness', () => {
  it.each([
    ['expires in 31 s', tokenExpiringIn(31, NOW), true],
    ['expires in 29 s', tokenExpiringIn(29, NOW), false],
    ['expired', tokenExpiringIn(-5, NOW), false],
    ['payload without exp', tokenWithPayload('{"sub":"u1"}'), false],
    ['non-numeric exp', tokenWithPayload('{"exp":"soon"}'), false],
    ['payload not JSON', tokenWithPayload('not json'), false],
    ['garbage', 'garbage', false],
    ['empty', '', false],
  ])('%s → fresh %s', (_case, token, fresh) => {
    expect(isTokenFresh(token, NOW)).toBe(fresh);
  });

  it('reads exp in seconds from a base64url payload without padding', () => {
    // "?>" encodes to base64 with "+" and "/" positions, exercising the alphabet mapping.
    const token = tokenWithPayload(JSON.stringify({ exp: 1_800_000_000, note: '??>>~~' }));
    expect(tokenExpiry(token)).toBe(1_800_000_000_000);
  });
});

function signedIn(token: string, refreshToken = 'r1'): void {
  localStorage.setItem('token', token);
  localStorage.setItem('refresh_token', refreshToken);
}

describe('getValidToken', () => {
  it('returns null when signed out, without a request', async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    expect(await getValidToken()).toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('uses a fresh token unchanged and refreshes a stale one', async () => {
    const fresh = tokenExpiringIn(31);
    signedIn(fresh);
    const fetchMock = vi.fn(async () => jsonResponse(200, { token: tokenExpiringIn(900), refresh_token: 'r2' }));
    vi.stubGlobal('fetch', fetchMock);
    expect(await getValidToken()).toBe(fresh);
    expect(fetchMock).not.toHaveBeenCalled();

    localStorage.setItem('token', tokenExpiringIn(29));
    const renewed = await getValidToken();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(renewed).toBe(localStorage.getItem('token'));
    expect(localStorage.getItem('refresh_token')).toBe('r2');
  });
});

describe('refreshTokens', () => {
  it('posts the refresh token without an Authorization header', async () => {
    signedIn(tokenExpiringIn(-1), 'r1');
    const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) =>
      jsonResponse(200, { token: 'new', refresh_token: 'r2' }),
    );
    vi.stubGlobal('fetch', fetchMock);
    expect(await refreshTokens()).toBe('new');
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('http://localhost:3001/api/v1/auth/refresh');
    expect(JSON.parse(String(init?.body))).toEqual({ refresh_token: 'r1' });
    expect(new Headers(init?.headers).has('Authorization')).toBe(false);
  });

  it('uses a token another window already refreshed, without contacting the server', async () => {
    const stale = tokenExpiringIn(-1);
    const refreshedElsewhere = tokenExpiringIn(900);
    signedIn(refreshedElsewhere);
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    expect(await refreshTokens(stale)).toBe(refreshedElsewhere);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('after a 401, returns the token of a window that rotated the refresh token meanwhile', async () => {
    signedIn(tokenExpiringIn(-1), 'r1');
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        // The other window finishes its rotation while our request is on the wire.
        signedIn('other-window-token', 'r2');
        return jsonResponse(401, { error: 'Refresh token already used' });
      }),
    );
    expect(await refreshTokens()).toBe('other-window-token');
    expect(reloadPage).not.toHaveBeenCalled();
    expect(localStorage.getItem('refresh_token')).toBe('r2');
  });

  it.each([
    [{ error: 'Refresh token revoked' }, 'Refresh token revoked'],
    [undefined, null],
  ])('a 401 otherwise ends the session with the server text (%j)', async (body, reason) => {
    signedIn(tokenExpiringIn(-1), 'r1');
    localStorage.setItem('user', '{"id":"u1"}');
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => jsonResponse(401, body)),
    );
    expect(await refreshTokens()).toBeNull();
    expect(reloadPage).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem('tesmora_logout_reason')).toBe(reason);
    expect(['token', 'refresh_token', 'user'].map((k) => localStorage.getItem(k))).toEqual([null, null, null]);
  });

  it.each([
    ['status 500', async () => jsonResponse(500, { error: 'boom' })],
    ['status 429', async () => jsonResponse(429, { error: 'slow down' })],
    ['network failure', async () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('%s keeps the session and yields null', async (_case, answer) => {
    const stale = tokenExpiringIn(-1);
    signedIn(stale, 'r1');
    vi.stubGlobal('fetch', vi.fn(answer));
    expect(await refreshTokens()).toBeNull();
    expect(localStorage.getItem('token')).toBe(stale);
    expect(localStorage.getItem('refresh_token')).toBe('r1');
    expect(reloadPage).not.toHaveBeenCalled();
  });

  it('runs under the cross-window lock when the Web Locks API exists', async () => {
    signedIn(tokenExpiringIn(-1), 'r1');
    const request = vi.fn((_name: string, _options: unknown, callback: () => Promise<unknown>) => callback());
    vi.stubGlobal('navigator', { locks: { request } });
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => jsonResponse(200, { token: 'new', refresh_token: 'r2' })),
    );
    expect(await refreshTokens()).toBe('new');
    expect(request).toHaveBeenCalledWith('tesmora-token-refresh', { mode: 'exclusive' }, expect.any(Function));
  });

  it('starts a new refresh once the previous one has settled', async () => {
    signedIn(tokenExpiringIn(-1), 'r1');
    const fetchMock = vi.fn(async () => jsonResponse(500));
    vi.stubGlobal('fetch', fetchMock);
    await refreshTokens();
    await refreshTokens();
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});
