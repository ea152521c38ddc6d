// Fixed values of the client core: storage keys, limits and the server's API layout.

/** Used whenever no server address is stored: a reference server on this machine. */
export const DEFAULT_SERVER_URL = 'http://localhost:3001';

/** Host name shown in the example of the server-address error and placeholder. */
export const EXAMPLE_SERVER_HOST = 'chat.example.org';

export const API_BASE_PATH = '/api/v1';

export const STORAGE_KEYS = {
  serverUrl: 'tesmora_server_url',
  token: 'token',
  refreshToken: 'refresh_token',
  user: 'user',
  /** Session storage: why the last forced sign-out happened; read once after the reload. */
  logoutReason: 'tesmora_logout_reason',
} as const;

/** An access token counts as fresh only if it expires more than this far in the future. */
export const TOKEN_FRESHNESS_MARGIN_MS = 30_000;

/** Web Lock that serialises token refreshes across windows sharing the same storage. */
export const REFRESH_LOCK_NAME = 'tesmora-token-refresh';

/** Standard waits applied with `withTimeout` by the feature modules (the request itself goes on). */
export const TIMEOUTS = {
  cryptoLibrary: 8_000,
  keyService: 10_000,
  messages: 15_000,
  recoveryCheckAtSignIn: 20_000,
  attachmentDownload: 30_000,
  /** Sign-in, registration, the two-factor step and the reset request: a silent server must not hold the form. */
  signIn: 30_000,
} as const;

/** How long a sign-out waits to give back a voice seat before it goes on regardless. */
export const SIGN_OUT_LEAVE_WAIT_MS = 2_000;

export const GATEWAY_PATH = `${API_BASE_PATH}/ws`;
/** The first attempts after a loss come 2 s, 4 s, 6 s, 8 s and 10 s apart... */
export const GATEWAY_RECONNECT_STEP_MS = 2_000;
export const GATEWAY_STEPPED_ATTEMPTS = 5;
/** ...then at most this far apart, each wait shortened by a random part of up to this fraction. */
export const GATEWAY_RECONNECT_CAP_MS = 30_000;
export const GATEWAY_RECONNECT_JITTER = 0.2;
/** The gateway event a server sends to show the socket is alive, with its interval in `interval_ms`. */
export const GATEWAY_HEARTBEAT_EVENT = 'heartbeat';
/** Heartbeats that may go missing before the socket counts as dead, and the slack added to them. */
export const GATEWAY_HEARTBEAT_MISSES = 2;
export const GATEWAY_HEARTBEAT_GRACE_MS = 5_000;
/** Announced intervals are held to this range, so a stray value neither spins nor disarms the watch. */
export const GATEWAY_HEARTBEAT_MIN_MS = 1_000;
export const GATEWAY_HEARTBEAT_MAX_MS = 300_000;
/** Close codes with which the server ends the session on the gateway. */
export const SESSION_ENDING_CLOSE_CODES: readonly number[] = [4001, 4003];
export const DEFAULT_SESSION_ENDED_REASON = 'Your session has ended. Please log in again.';

export const SESSION_EXPIRED_REASON = 'Session expired';

/** How long the shell's notice banner stays up. */
export const NOTICE_DISPLAY_MS = 6_000;
