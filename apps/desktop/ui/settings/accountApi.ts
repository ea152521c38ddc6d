// The account's own REST calls: details, profile, picture, emblem, e-mail address and password.
import { API_BASE_PATH, authFetch, getServerUrl, readJsonTolerant, responseErrorText } from '../core/api';

export interface AccountDetails {
  username: string;
  email: string;
  is_site_owner: boolean;
  email_verified: boolean;
  totp_enabled: boolean;
}

export interface OwnProfile {
  patron_tier: string;
  avatar_url: string | null;
  badge_emblem: string | null;
}

export interface EmailChange {
  email: string;
  email_verification_required: boolean;
  dev_verification_link?: string;
}

type Json = Record<string, unknown>;

/** Sends JSON to an own-account path; a refusal throws the server's text or the fallback. */
async function send(method: string, path: string, body: Json | undefined, fallback: string): Promise<Json> {
  const init: RequestInit = { method };
  if (body) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await authFetch(`${getServerUrl()}${API_BASE_PATH}/users/me${path}`, init);
  if (!response.ok) throw new Error(await responseErrorText(response, fallback));
  return ((await readJsonTolerant(response)) ?? {}) as Json;
}

const textOrNull = (value: unknown): string | null => (typeof value === 'string' && value ? value : null);

export async function fetchAccountDetails(): Promise<AccountDetails> {
  const body = await send('GET', '/account', undefined, 'Failed to load account');
  return {
    username: String(body.username ?? ''),
    email: String(body.email ?? ''),
    is_site_owner: body.is_site_owner === true,
    email_verified: body.email_verified !== false,
    totp_enabled: body.totp_enabled === true,
  };
}

export async function fetchOwnProfile(): Promise<OwnProfile> {
  const body = await send('GET', '', undefined, 'Failed to load profile');
  return {
    patron_tier: String(body.patron_tier ?? 'free'),
    avatar_url: textOrNull(body.avatar_url),
    badge_emblem: textOrNull(body.badge_emblem),
  };
}

export async function setAvatar(url: string | null): Promise<string | null> {
  const fallback = url ? 'Failed to update avatar' : 'Failed to remove avatar';
  return textOrNull((await send('PATCH', '/avatar', { avatar_url: url }, fallback)).avatar_url);
}

export async function setBadgeEmblem(emblem: string | null): Promise<string | null> {
  return textOrNull(
    (await send('PATCH', '/badge-emblem', { badge_emblem: emblem }, 'Failed to update badge emblem')).badge_emblem,
  );
}

export async function changeEmail(email: string, currentPassword: string): Promise<EmailChange> {
  const body = await send('PATCH', '/email', { email, current_password: currentPassword }, 'Could not change email');
  return {
    email: String(body.email ?? email),
    email_verification_required: body.email_verification_required === true,
    dev_verification_link: textOrNull(body.dev_verification_link) ?? undefined,
  };
}

/** Changes the password; answers how many other sessions the server ended. */
export async function changePassword(currentPassword: string, newPassword: string): Promise<number> {
  const body = await send(
    'PUT',
    '/password',
    { current_password: currentPassword, new_password: newPassword },
    'Could not change password',
  );
  return typeof body.other_sessions_ended === 'number' ? body.other_sessions_ended : 0;
}
