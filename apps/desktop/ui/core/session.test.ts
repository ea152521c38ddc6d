import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./page', () => ({ reloadPage: vi.fn() }));
const { reloadPage } = await import('./page');
const { endSession, getStoredUser, signOut, storeTokens, takeLogoutReason } = await import('./session');
const { TimeoutError, withTimeout } = await import('./timeout');

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.mocked(reloadPage).mockClear();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('session storage', () => {
  it.each([
    ['{"id":"u1","username":"ada"}', { id: 'u1', username: 'ada' }],
    ['{not json', null],
    ['42', null],
    ['[1,2]', null],
    [null, null],
  ])('stored user %j reads as %j', (text, user) => {
    if (text !== null) localStorage.setItem('user', text);
    expect(getStoredUser()).toEqual(user);
  });

  it('keeps the refresh token when only an access token is stored', () => {
    storeTokens('a1', 'r1');
    storeTokens('a2');
    expect([localStorage.getItem('token'), localStorage.getItem('refresh_token')]).toEqual(['a2', 'r1']);
  });

  it('a forced sign-out clears the session, remembers the reason once and reloads', () => {
    storeTokens('a1', 'r1');
    localStorage.setItem('user', '{"id":"u1"}');
    localStorage.setItem('tesmora_server_url', 'https://chat.example.org');
    endSession('Session expired');
    expect(['token', 'refresh_token', 'user'].map((k) => localStorage.getItem(k))).toEqual([null, null, null]);
    expect(localStorage.getItem('tesmora_server_url')).toBe('https://chat.example.org');
    expect(reloadPage).toHaveBeenCalledTimes(1);
    expect(takeLogoutReason()).toBe('Session expired');
    expect(takeLogoutReason()).toBeNull();
  });

  it('signing out revokes the refresh token in the background and clears at once', () => {
    let answer: (r: Response) => void = () => undefined;
    const fetchMock = vi.fn((_url: string, _init?: RequestInit) => new Promise<Response>((r) => (answer = r)));
    vi.stubGlobal('fetch', fetchMock);
    storeTokens('a1', 'r1');
    signOut();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('http://localhost:3001/api/v1/auth/logout');
    expect(init).toMatchObject({ method: 'POST', keepalive: true, body: '{"refresh_token":"r1"}' });
    answer(new Response(null, { status: 500 }));

    signOut();
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});

describe('withTimeout', () => {
  it('rejects with a TimeoutError carrying the message, and ignores a late result', async () => {
    vi.useFakeTimers();
    let settle: (v: string) => void = () => undefined;
    const waiting = withTimeout(new Promise<string>((r) => (settle = r)), 10_000, 'Timed out loading messages.');
    const outcome = waiting.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(10_000);
    settle('late');
    const error = await outcome;
    expect(error).toBeInstanceOf(TimeoutError);
    expect(error).toMatchObject({ name: 'TimeoutError', message: 'Timed out loading messages.' });
  });

  it('settles as the promise does when it is in time', async () => {
    await expect(withTimeout(Promise.resolve(7), 50, 'x')).resolves.toBe(7);
    await expect(withTimeout(Promise.reject(new Error('boom')), 50, 'x')).rejects.toThrow('boom');
  });
});
