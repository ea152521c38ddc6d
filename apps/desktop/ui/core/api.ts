// The client core's request surface, in one import for the feature modules.
export { getServerUrl, getGatewayBaseUrl, setServerUrl, resolveServerUrl } from './serverUrl';
export {
  storeTokens,
  clearSession,
  getStoredUser,
  storeUser,
  endSession,
  takeLogoutReason,
  signOut,
  type UserRecord,
} from './session';
export { tokenExpiry, isTokenFresh, getValidToken, refreshTokens } from './tokens';
export { apiPath, authFetch, authHeaders, jsonRequest } from './http';
export { responseErrorText, readJsonTolerant } from './responses';
export { withTimeout, TimeoutError } from './timeout';
export { API_BASE_PATH, TIMEOUTS, SESSION_EXPIRED_REASON } from './constants';
