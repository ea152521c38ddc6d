// The REST calls of the server rail and the channel sidebar.
import {
  API_BASE_PATH,
  authFetch,
  endSession,
  getServerUrl,
  readJsonTolerant,
  responseErrorText,
  SESSION_EXPIRED_REASON,
} from '../core/api';
import type { ChannelRecord, InvitePreview, ServerRecord } from './navigationRules';

/** The server answered with a refusal; the message is its `error` text or the call's fallback. */
export class RequestRefusedError extends Error {
  readonly status: number;

  constructor(status: number, message: string) {
    super(message);
    this.name = 'RequestRefusedError';
    this.status = status;
  }
}

function url(...segments: string[]): string {
  return `${getServerUrl()}${API_BASE_PATH}/${segments.map((segment) => encodeURIComponent(segment)).join('/')}`;
}

async function call<T>(method: string, address: string, fallback: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await authFetch(address, init);
  if (!response.ok) throw new RequestRefusedError(response.status, await responseErrorText(response, fallback));
  return (await readJsonTolerant(response)) as T;
}

/** A list the navigation cannot work without: a 401 there (after the refresh) ends the session. */
async function listCall<T>(address: string, fallback: string): Promise<T[]> {
  try {
    const body = await call<unknown>('GET', address, fallback);
    return Array.isArray(body) ? (body as T[]) : [];
  } catch (error) {
    if (error instanceof RequestRefusedError && error.status === 401) endSession(SESSION_EXPIRED_REASON);
    throw error;
  }
}

/** The text a dialog shows for a failure: the refusal's text, or the network failure's own. */
export function failureText(error: unknown): string {
  return error instanceof Error && error.message ? error.message : 'Network error';
}

export const listServers = () => listCall<ServerRecord>(url('servers'), 'Failed to load servers');
export const createServer = (name: string) =>
  call<ServerRecord>('POST', url('servers'), 'Failed to create server', { name });
export const lookUpInvite = (code: string) => call<InvitePreview>('GET', url('invites', code), 'Invite not found');
export const joinInvite = (code: string) => call<ServerRecord>('POST', url('invites', code), 'Could not join');

export const listChannels = (serverId: string) =>
  listCall<ChannelRecord>(url('servers', serverId, 'channels'), 'Failed to load channels');
export const createChannel = (serverId: string, name: string, channelType: string) =>
  call<ChannelRecord>('POST', url('servers', serverId, 'channels'), 'Failed to create channel', {
    name,
    channel_type: channelType,
  });
export const renameChannel = (channelId: string, name: string) =>
  call<{ id: string; name: string }>('PATCH', url('channels', channelId), 'Could not rename channel', { name });
export const setChannelSlowmode = (channelId: string, seconds: number) =>
  call<{ slowmode_seconds: number }>('PATCH', url('channels', channelId, 'slowmode'), 'Could not update slowmode', {
    seconds,
  });
export const deleteChannel = (channelId: string) =>
  call<unknown>('DELETE', url('channels', channelId), 'Could not delete channel');

export const fetchOwnProfile = () =>
  call<{ avatar_url?: string | null } | null>('GET', url('users', 'me'), 'Failed to fetch user profile');

/** The server's members; the chat view needs them for mentions and typing names. */
export const listMembers = <T>(serverId: string) =>
  listCall<T>(url('servers', serverId, 'members'), 'Failed to fetch members');
