// @vitest-environment jsdom
// The client core against the real reference server: registration, two-factor sign-in, token
// refresh with a short token lifetime, and the server ending a session on the gateway.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import NodeWebSocket from 'ws';
import { enableTwoFactorFor, newAccount } from '../support/accounts';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { nextUnusedCode } from '../support/totp';

vi.mock('../../core/page', () => ({ reloadPage: vi.fn() }));
const { reloadPage } = await import('../../core/page');
const api = await import('../../core/api');
const auth = await import('../../core/authApi');
const { Gateway } = await import('../../core/gateway');

// Two seconds: every token is already inside the 30 s freshness margin, so each request refreshes.
const ACCESS_TOKEN_TTL_S = 2;

let server: ReferenceServer;

beforeAll(async () => {
  // The page's socket class under this test environment mixes two event implementations; the
  // Node client speaks the same protocol and the same handler interface.
  vi.stubGlobal('WebSocket', NodeWebSocket);
  server = await startReferenceServer({ accessTokenTtl: ACCESS_TOKEN_TTL_S });
});
afterAll(async () => {
  await server?.stop();
});
beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.mocked(reloadPage).mockClear();
  api.setServerUrl(server.origin);
});

describe('accounts', () => {
  it('registers and keeps the session', async () => {
    const account = newAccount('reg');
    const user = await auth.register(account.username, account.email, account.password);
    expect(user).toMatchObject({ username: account.username, email: account.email });
    expect(api.getStoredUser()).toEqual(user);
    expect(localStorage.getItem('token')).toBeTruthy();
    expect(localStorage.getItem('refresh_token')).toBeTruthy();
  });

  it('refuses a wrong password with the server text and stores nothing', async () => {
    const account = newAccount('wrong');
    await auth.register(account.username, account.email, account.password);
    api.clearSession();
    const failure = await auth.login(account.email, 'not-the-password').catch((e: Error) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).not.toBe('Login failed');
    expect(localStorage.getItem('token')).toBeNull();
  });

  it('signs in with a two-factor code computed from the setup secret', async () => {
    const account = newAccount('tfa');
    await auth.register(account.username, account.email, account.password);
    const { secret, usedStep } = await enableTwoFactorFor(server.origin, await tokenNow());
    api.signOut();

    const challenge = await auth.login(account.email, account.password);
    expect(auth.isTwoFactorChallenge(challenge)).toBe(true);
    expect(localStorage.getItem('token')).toBeNull();
    expect(localStorage.getItem('user')).toBeNull();

    if (!auth.isTwoFactorChallenge(challenge)) return;
    await expect(auth.loginWithCode(challenge.pendingToken, '000000')).rejects.toThrow();
    const user = await auth.loginWithCode(challenge.pendingToken, nextUnusedCode(secret, usedStep));
    expect(user.username).toBe(account.username);
    expect(localStorage.getItem('token')).toBeTruthy();
  });
});

/** The stored access token, refreshed first when needed. */
async function tokenNow(): Promise<string> {
  const token = await api.getValidToken();
  if (!token) throw new Error('not signed in');
  return token;
}

describe('refresh', () => {
  it('refreshes a short-lived token before the request and rotates the refresh token', async () => {
    const account = newAccount('ttl');
    await auth.register(account.username, account.email, account.password);
    const refreshBefore = localStorage.getItem('refresh_token');

    const me = await api.jsonRequest<{ username: string }>('GET', '/api/v1/users/me');

    expect(me.username).toBe(account.username);
    expect(localStorage.getItem('refresh_token')).not.toBe(refreshBefore);
    expect(api.isTokenFresh(localStorage.getItem('token'))).toBe(false);
    expect(reloadPage).not.toHaveBeenCalled();
  });

  it('a token the server rejects is refreshed once and the request retried', async () => {
    const account = newAccount('retry');
    await auth.register(account.username, account.email, account.password);
    localStorage.setItem('token', forgedToken());
    const response = await api.authFetch(`${server.origin}/api/v1/users/me`);
    expect(response.status).toBe(200);
  });

  it('a revoked refresh token ends the session with the server text', async () => {
    const account = newAccount('revoked');
    await auth.register(account.username, account.email, account.password);
    const refreshToken = localStorage.getItem('refresh_token');
    await fetch(`${server.origin}/api/v1/auth/logout`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refresh_token: refreshToken }),
    });
    expect(await api.refreshTokens()).toBeNull();
    expect(reloadPage).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem('tesmora_logout_reason')).toBeTruthy();
    expect(localStorage.getItem('refresh_token')).toBeNull();
  });
});

/** A token the client reads as fresh for an hour but whose signature the server refuses. */
function forgedToken(): string {
  const part = (value: unknown) =>
    btoa(JSON.stringify(value)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
  return `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ sub: 'nobody', exp: Math.floor(Date.now() / 1000) + 3600 })}.AAAA`;
}

describe('gateway', () => {
  it('opens the gateway with a valid token', async () => {
    const account = newAccount('gw');
    await auth.register(account.username, account.email, account.password);
    const gw = new Gateway();
    await gw.connect();
    await vi.waitFor(() => expect(gw.ws?.readyState).toBe(NodeWebSocket.OPEN), { timeout: 5_000 });
    gw.ws?.close();
  });

  it('the server closing with 4001 forces a sign-out with its reason', async () => {
    const account = newAccount('kick');
    await auth.register(account.username, account.email, account.password);
    localStorage.setItem('token', forgedToken());

    const gw = new Gateway();
    await gw.connect();
    await vi.waitFor(() => expect(reloadPage).toHaveBeenCalledTimes(1), { timeout: 5_000 });
    expect(gw.ws).toBeNull();
    expect(localStorage.getItem('user')).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(sessionStorage.getItem('tesmora_logout_reason')).toBeTruthy();
  });
});
