// Account authentication: sign-in (with its two-factor step), registration, password reset and
// the two-factor management calls used by account settings.
import { API_BASE_PATH, TIMEOUTS } from './constants';
import { authFetch } from './http';
import { readJsonTolerant, responseErrorText } from './responses';
import { getServerUrl } from './serverUrl';
import { storeTokens, storeUser, type UserRecord } from './session';
import { withCancellingTimeout } from './timeout';

export interface TwoFactorChallenge {
  requiresTwoFactor: true;
  pendingToken: string;
}

export function isTwoFactorChallenge(result: unknown): result is TwoFactorChallenge {
  return (result as Partial<TwoFactorChallenge> | null)?.requiresTwoFactor === true;
}

type Body = Record<string, unknown> | null;

function endpoint(path: string): string {
  return `${getServerUrl()}${API_BASE_PATH}${path}`;
}

/** What the signed-out forms show when the server took a request and never answered it. */
export function noAnswerMessage(address: string): string {
  return `The server at ${address} did not answer within ${TIMEOUTS.signIn / 1000} seconds. Check the address and try again.`;
}

async function bodyOf(response: Response, fallback: string): Promise<Body> {
  if (!response.ok) throw new Error(await responseErrorText(response, fallback));
  return (await readJsonTolerant(response)) as Body;
}

/**
 * POSTs JSON (or nothing) and returns the answer's body; throws the server's text or the fallback.
 * The calls made while signed out are abandoned after a while, so a server that accepts them and
 * never answers cannot hold the form, and an answer that comes too late is never taken.
 */
async function post(path: string, body: Body, fallback: string, authenticated = false): Promise<Body> {
  const init: RequestInit = { method: 'POST' };
  if (body) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  if (authenticated) return bodyOf(await authFetch(endpoint(path), init), fallback);
  return withCancellingTimeout(
    async (signal) => bodyOf(await fetch(endpoint(path), { ...init, signal }), fallback),
    TIMEOUTS.signIn,
    noAnswerMessage(getServerUrl()),
  );
}

/** Keeps what a successful sign-in answered: both tokens and the user record. */
function acceptSession(body: Body, fallback: string): UserRecord {
  const user = body?.user as UserRecord | undefined;
  if (typeof body?.token !== 'string' || !user || typeof user !== 'object') throw new Error(fallback);
  storeTokens(body.token, typeof body.refresh_token === 'string' ? body.refresh_token : null);
  storeUser(user);
  return user;
}

/** Only web addresses are offered or followed as development links; anything else is dropped. */
function webLink(link: unknown): string | undefined {
  if (typeof link !== 'string') return undefined;
  try {
    const { protocol } = new URL(link);
    return protocol === 'http:' || protocol === 'https:' ? link : undefined;
  } catch {
    return undefined;
  }
}

/**
 * Development servers hand out e-mail links directly; following one is best effort (the account
 * works without verification and settings can resend the link). Answers whether the server took it.
 */
export async function followDevLink(link: unknown): Promise<boolean> {
  const address = webLink(link);
  if (!address) return false;
  try {
    const answer = await withCancellingTimeout((signal) => fetch(address, { signal }), TIMEOUTS.signIn, 'No answer');
    return answer.ok;
  } catch {
    return false;
  }
}

export async function login(email: string, password: string): Promise<UserRecord | TwoFactorChallenge> {
  const fallback = 'Login failed';
  const body = await post('/auth/login', { email, password }, fallback);
  if (body?.requires_2fa === true) {
    if (typeof body.pending_token !== 'string' || !body.pending_token) throw new Error(fallback);
    return { requiresTwoFactor: true, pendingToken: body.pending_token };
  }
  return acceptSession(body, fallback);
}

export async function loginWithCode(pendingToken: string, code: string): Promise<UserRecord> {
  const fallback = 'That code is incorrect';
  return acceptSession(await post('/auth/2fa/login', { pending_token: pendingToken, code }, fallback), fallback);
}

export async function register(username: string, email: string, password: string): Promise<UserRecord> {
  const fallback = 'Registration failed';
  const body = await post('/auth/register', { username, email, password }, fallback);
  const user = acceptSession(body, fallback);
  await followDevLink(body?.dev_verification_link);
  return user;
}

export async function resendVerification(): Promise<void> {
  const body = await post('/auth/resend-verification', null, 'Failed to resend the verification email', true);
  await followDevLink(body?.dev_verification_link);
}

export async function requestPasswordReset(email: string): Promise<{ devResetLink?: string }> {
  const body = await post('/auth/forgot-password', { email }, 'Could not request a password reset right now.');
  return { devResetLink: webLink(body?.dev_reset_link) };
}

export async function startTwoFactorSetup(): Promise<{ secret: string; otpauthUrl: string }> {
  const body = await post('/users/me/2fa/setup', null, 'Could not start two-factor setup', true);
  return { secret: String(body?.secret ?? ''), otpauthUrl: String(body?.otpauth_url ?? '') };
}

function backupCodesOf(body: Body): string[] {
  return Array.isArray(body?.backup_codes) ? body.backup_codes.map(String) : [];
}

export async function enableTwoFactor(code: string): Promise<{ backupCodes: string[] }> {
  return { backupCodes: backupCodesOf(await post('/users/me/2fa/enable', { code }, 'That code is incorrect', true)) };
}

export async function disableTwoFactor(currentPassword: string): Promise<void> {
  await post(
    '/users/me/2fa/disable',
    { current_password: currentPassword },
    'Could not disable two-factor authentication',
    true,
  );
}

export async function regenerateBackupCodes(currentPassword: string): Promise<{ backupCodes: string[] }> {
  const body = await post(
    '/users/me/2fa/backup-codes/regenerate',
    { current_password: currentPassword },
    'Could not regenerate backup codes',
    true,
  );
  return { backupCodes: backupCodesOf(body) };
}
