// The signed-in session as kept in Web Storage: tokens, the user record, and the two ways a
// session ends (forced by the server or chosen by the user).
import { API_BASE_PATH, STORAGE_KEYS } from './constants';
import { reloadPage } from './page';
import { getServerUrl } from './serverUrl';
import { readItem, removeItem, writeItem } from './storage';

/** The signed-in user as the server returned it; fields the client does not read pass through. */
export interface UserRecord {
  id: string;
  username: string;
  email?: string;
  is_site_owner?: boolean;
  [field: string]: unknown;
}

export function storeTokens(token: string, refreshToken?: string | null): void {
  writeItem(STORAGE_KEYS.token, token);
  if (refreshToken) writeItem(STORAGE_KEYS.refreshToken, refreshToken);
}

export function clearSession(): void {
  removeItem(STORAGE_KEYS.token);
  removeItem(STORAGE_KEYS.refreshToken);
  removeItem(STORAGE_KEYS.user);
}

export function getStoredUser(): UserRecord | null {
  const text = readItem(STORAGE_KEYS.user);
  if (!text) return null;
  try {
    const user: unknown = JSON.parse(text);
    return user && typeof user === 'object' && !Array.isArray(user) ? (user as UserRecord) : null;
  } catch {
    return null;
  }
}

export function storeUser(user: UserRecord): void {
  writeItem(STORAGE_KEYS.user, JSON.stringify(user));
}

/** Forced sign-out: forget the session, remember why for the next page, and start afresh. */
export function endSession(reason?: string | null): void {
  clearSession();
  if (reason) {
    try {
      writeItem(STORAGE_KEYS.logoutReason, reason, 'sessionStorage');
    } catch {
      // The sign-in screen simply shows no reason.
    }
  }
  reloadPage();
}

/** The reason of the last forced sign-out, handed out once. */
export function takeLogoutReason(): string | null {
  const reason = readItem(STORAGE_KEYS.logoutReason, 'sessionStorage');
  removeItem(STORAGE_KEYS.logoutReason, 'sessionStorage');
  return reason;
}

/** User-initiated sign-out: revoke the refresh token in the background and forget the session. */
export function signOut(): void {
  const refreshToken = readItem(STORAGE_KEYS.refreshToken);
  if (refreshToken) {
    try {
      fetch(`${getServerUrl()}${API_BASE_PATH}/auth/logout`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ refresh_token: refreshToken }),
        keepalive: true,
      }).catch(() => undefined);
    } catch {
      // The revocation is best effort; the local session is cleared regardless.
    }
  }
  clearSession();
}
