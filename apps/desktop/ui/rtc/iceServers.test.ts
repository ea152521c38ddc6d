import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonResponse, tokenExpiringIn } from '../core/testing/tokens';

vi.mock('../core/page', () => ({ reloadPage: vi.fn() }));
const { fetchIceServers, FALLBACK_STUN_URL } = await import('./iceServers');

const turn = { urls: ['turn:relay.example.org:3478'], username: '1700000000:u1', credential: 'c' };

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('token', tokenExpiringIn(900));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.unstubAllGlobals());

describe('fetchIceServers', () => {
  it('passes the server list through unchanged, with the bearer token', async () => {
    const fetchMock = vi.fn(async () => jsonResponse(200, { ice_servers: [turn] }));
    vi.stubGlobal('fetch', fetchMock);
    expect(await fetchIceServers()).toEqual([turn]);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://localhost:3001/api/v1/calls/turn-credentials');
    expect(new Headers(init.headers).get('Authorization')).toMatch(/^Bearer /);
  });

  it('answers an empty list when the field is absent', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => jsonResponse(200, {})),
    );
    expect(await fetchIceServers()).toEqual([]);
  });

  it.each([
    ['a refused answer', () => jsonResponse(403, { error: 'no' })],
    ['an unreadable body', () => new Response('<html>', { status: 200 })],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('falls back to one STUN server on %s', async (_case, answer) => {
    vi.stubGlobal('fetch', vi.fn(answer));
    expect(await fetchIceServers()).toEqual([{ urls: FALLBACK_STUN_URL }]);
    expect(console.warn).toHaveBeenCalledWith(
      'Failed to fetch TURN credentials, falling back to STUN only:',
      expect.anything(),
    );
  });
});
