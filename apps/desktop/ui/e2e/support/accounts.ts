// Accounts made directly through the server's API, for suites that need one ready.
import { randomBytes } from 'node:crypto';
import { totp } from './totp';

export interface TestAccount {
  username: string;
  email: string;
  password: string;
}

export function newAccount(prefix = 'user'): TestAccount {
  const tag = randomBytes(4).toString('hex');
  return { username: `${prefix}_${tag}`, email: `${prefix}.${tag}@example.org`, password: `pass-${tag}-Word1` };
}

async function post(origin: string, path: string, body: unknown, token?: string): Promise<Record<string, unknown>> {
  const response = await fetch(`${origin}/api/v1${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = (await response.json().catch(() => ({}))) as Record<string, unknown>;
  if (!response.ok) throw new Error(`POST ${path} → ${response.status}: ${JSON.stringify(answer)}`);
  return answer;
}

export async function registerAccount(origin: string, account: TestAccount = newAccount()) {
  const answer = await post(origin, '/auth/register', account);
  return { ...account, token: String(answer.token), refreshToken: String(answer.refresh_token), user: answer.user };
}

/** Turns two-factor sign-in on and returns the secret; the enabling code's step is returned too. */
export async function enableTwoFactorFor(origin: string, token: string): Promise<{ secret: string; usedStep: number }> {
  const setup = await post(origin, '/users/me/2fa/setup', undefined, token);
  const secret = String(setup.secret);
  const usedStep = Math.floor(Date.now() / 30_000);
  await post(origin, '/users/me/2fa/enable', { code: totp(secret, usedStep) }, token);
  return { secret, usedStep };
}

export async function signInAnswer(origin: string, email: string, password: string): Promise<Response> {
  return fetch(`${origin}/api/v1/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
}
