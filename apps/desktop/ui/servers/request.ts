// The request helpers every server view's REST module shares: addresses built from encoded path
// segments, JSON bodies, and refusals carrying the server's `error` text or the call's fallback.
import { apiPath, authFetch, getServerUrl, readJsonTolerant, responseErrorText } from '../core/api';

/** The server answered with a refusal; the message is its `error` text or the call's fallback. */
export class RequestRefusedError extends Error {
  readonly status: number;

  constructor(status: number, message: string) {
    super(message);
    this.name = 'RequestRefusedError';
    this.status = status;
  }
}

/** An API address from path segments, each percent-encoded, with an optional query string. */
export function apiUrl(segments: readonly string[], query = ''): string {
  return getServerUrl() + apiPath(...segments) + query;
}

export async function apiCall<T>(method: string, address: string, fallback: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await authFetch(address, init);
  if (!response.ok) throw new RequestRefusedError(response.status, await responseErrorText(response, fallback));
  return (await readJsonTolerant(response)) as T;
}

/** A call whose answer is a list: anything else in a 2xx body reads as empty. */
export async function apiList<T>(address: string, fallback: string): Promise<T[]> {
  const body = await apiCall<unknown>('GET', address, fallback);
  return Array.isArray(body) ? (body as T[]) : [];
}

/** The text a dialog shows for a failure: the refusal's text, or the network failure's own. */
export function failureText(error: unknown, fallback = 'Network error'): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

/** The busy flag and error line of one form or dialog. */
export interface RequestSlot {
  busy: boolean;
  error: string;
}

export function requestSlot(): RequestSlot {
  return { busy: false, error: '' };
}

/**
 * Runs a request for a form: nothing while one is running; busy meanwhile, the error cleared first
 * and set to the failure's text (or the fallback) when it fails. Answers whether it succeeded.
 */
export async function runInSlot(slot: RequestSlot, fallback: string, work: () => Promise<void>): Promise<boolean> {
  if (slot.busy) return false;
  slot.busy = true;
  slot.error = '';
  try {
    await work();
    return true;
  } catch (error) {
    slot.error = failureText(error, fallback);
    return false;
  } finally {
    slot.busy = false;
  }
}
