// Requests of the encryption subsystem, all through the client core's authenticated helper.
import { authFetch, getServerUrl, readJsonTolerant, responseErrorText, withTimeout } from '../core/api';

export { apiPath } from '../core/api';

export interface RequestOptions {
  method?: string;
  body?: unknown;
}

/** An authenticated request; a body is sent as JSON. Never throws on an HTTP status. */
export function send(path: string, options: RequestOptions = {}): Promise<Response> {
  const init: RequestInit = { method: options.method ?? 'GET' };
  if (options.body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(options.body);
  }
  return authFetch(getServerUrl() + path, init);
}

/** Waits at most `ms` for the whole operation, failing with `TimeoutError` (message). */
export function bounded<T>(operation: Promise<T>, ms: number, message: string): Promise<T> {
  return withTimeout(operation, ms, message);
}

/** The error for a refused request: the server's `error` text, else the operation's fallback. */
export async function refusal(response: Response, fallback: string): Promise<Error> {
  return new Error(await responseErrorText(response, fallback));
}

export function readJson(response: Response): Promise<unknown> {
  return readJsonTolerant(response);
}
