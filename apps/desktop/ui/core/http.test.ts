import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonResponse, tokenExpiringIn } from './testing/tokens';

vi.mock('./page', () => ({ reloadPage: vi.fn() }));
const { apiPath, authFetch, authHeaders, jsonRequest } = await import('./http');
const { responseErrorText } = await import('./responses');

const API = 'http://localhost:3001/api/v1';

function bearerOf(init: RequestInit | undefined): string | null {
  return new Headers(init?.headers).get('Authorization');
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.unstubAllGlobals());

describe('apiPath', () => {
  it.each([
    [['channels', 'c1', 'messages'], '/api/v1/channels/c1/messages'],
    [['channels', '../users/me'], '/api/v1/channels/..%2Fusers%2Fme'],
    [['devices', 'a?b#c&d'], '/api/v1/devices/a%3Fb%23c%26d'],
    [['reactions', '❤️ %'], '/api/v1/reactions/%E2%9D%A4%EF%B8%8F%20%25'],
    [['users', ''], '/api/v1/users/'],
  ])('keeps every segment of %j inside its place', (segments, path) => {
    expect(apiPath(...segments)).toBe(path);
  });
});

describe('authFetch', () => {
  it('ten simultaneous requests with a stale token share one refresh', async () => {
    localStorage.setItem('token', tokenExpiringIn(10));
    localStorage.setItem('refresh_token', 'r1');
    const renewed = tokenExpiringIn(900);
    let releaseRefresh: () => void = () => undefined;
    const refreshAnswered = new Promise<void>((resolve) => (releaseRefresh = resolve));
    const fetchMock = vi.fn(async (url: string) => {
      if (url.endsWith('/auth/refresh')) {
        await refreshAnswered;
        return jsonResponse(200, { token: renewed, refresh_token: 'r2' });
      }
      return jsonResponse(200, { ok: true });
    });
    vi.stubGlobal('fetch', fetchMock);

    const requests = Array.from({ length: 10 }, () => authFetch(`${API}/servers`));
    releaseRefresh();
    const responses = await Promise.all(requests);

    expect(responses.every((r) => r.status === 200)).toBe(true);
    const urls = fetchMock.mock.calls.map(([url]) => url);
    expect(urls.filter((u) => u.endsWith('/auth/refresh'))).toHaveLength(1);
    const calls = fetchMock.mock.calls as unknown as [string, RequestInit][];
    const sent = calls.filter(([url]) => url.endsWith('/servers'));
    expect(sent).toHaveLength(10);
    expect(sent.every(([, init]) => bearerOf(init) === `Bearer ${renewed}`)).toBe(true);
  });

  it('answered 401 twice, refreshes once, resends the same body and returns the second answer', async () => {
    const first = tokenExpiringIn(600);
    localStorage.setItem('token', first);
    localStorage.setItem('refresh_token', 'r1');
    const calls: [string, RequestInit | undefined][] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        calls.push([url, init]);
        if (url.endsWith('/auth/refresh')) return jsonResponse(200, { token: 'second', refresh_token: 'r2' });
        return jsonResponse(401, { error: calls.length === 1 ? 'first refusal' : 'second refusal' });
      }),
    );

    const response = await authFetch(`${API}/channels/c1/messages`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer caller' },
      body: '{"content":"hi"}',
    });

    expect(await responseErrorText(response, 'x')).toBe('second refusal');
    expect(calls.map(([url]) => url.replace(API, ''))).toEqual([
      '/channels/c1/messages',
      '/auth/refresh',
      '/channels/c1/messages',
    ]);
    expect(bearerOf(calls[0][1])).toBe(`Bearer ${first}`);
    expect(bearerOf(calls[2][1])).toBe('Bearer second');
    expect(calls[2][1]?.body).toBe('{"content":"hi"}');
    expect(new Headers(calls[2][1]?.headers).get('Content-Type')).toBe('application/json');
  });

  it('returns a 401 without any refresh when no refresh token is stored', async () => {
    localStorage.setItem('token', tokenExpiringIn(600));
    const fetchMock = vi.fn(async () => jsonResponse(401, { error: 'no' }));
    vi.stubGlobal('fetch', fetchMock);
    expect((await authFetch(`${API}/servers`)).status).toBe(401);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('returns the first 401 when the refresh yields nothing', async () => {
    localStorage.setItem('token', tokenExpiringIn(600));
    localStorage.setItem('refresh_token', 'r1');
    const fetchMock = vi.fn(async (url: string) =>
      url.endsWith('/auth/refresh') ? jsonResponse(503) : jsonResponse(401, { error: 'first' }),
    );
    vi.stubGlobal('fetch', fetchMock);
    const response = await authFetch(`${API}/servers`);
    expect(await responseErrorText(response, 'x')).toBe('first');
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  it('keeps a caller-supplied Authorization header only when no token could be resolved', async () => {
    const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => jsonResponse(200, {}));
    vi.stubGlobal('fetch', fetchMock);
    await authFetch(`${API}/x`, { headers: { Authorization: 'Bearer caller' } });
    expect(bearerOf(fetchMock.mock.calls[0][1])).toBe('Bearer caller');
  });
});

describe('authHeaders', () => {
  it('carries the stored token, or warns and is empty', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(authHeaders()).toEqual({});
    expect(warn).toHaveBeenCalledWith('No auth token found in localStorage');
    localStorage.setItem('token', 't');
    expect(authHeaders()).toEqual({ Authorization: 'Bearer t' });
  });
});

describe('jsonRequest and error texts', () => {
  beforeEach(() => localStorage.setItem('token', tokenExpiringIn(600)));

  it.each([
    [jsonResponse(500, { detail: 'x' }), 'Request failed (500)'],
    [new Response('<html>oops</html>', { status: 502 }), 'Request failed (502)'],
    [jsonResponse(403, { error: 'Not allowed here' }), 'Not allowed here'],
  ])('a refusal throws the server text or the status fallback', async (response, message) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => response),
    );
    await expect(jsonRequest('GET', '/api/v1/servers')).rejects.toThrow(message);
  });

  it('sends a JSON body with its content type, and none without a body', async () => {
    const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => jsonResponse(200, { id: 's1' }));
    vi.stubGlobal('fetch', fetchMock);
    expect(await jsonRequest('POST', '/api/v1/servers', { name: 'A' })).toEqual({ id: 's1' });
    await jsonRequest('DELETE', '/api/v1/servers/s1');
    const [[url, withBody], [, withoutBody]] = fetchMock.mock.calls;
    expect(url).toBe(`${API}/servers`);
    expect(withBody?.body).toBe('{"name":"A"}');
    expect(new Headers(withBody?.headers).get('Content-Type')).toBe('application/json');
    expect(withoutBody?.body).toBeUndefined();
    expect(new Headers(withoutBody?.headers).has('Content-Type')).toBe(false);
  });
});
