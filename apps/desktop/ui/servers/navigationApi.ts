// The REST calls of the server rail and the channel sidebar.
import { endSession, SESSION_EXPIRED_REASON } from '../core/api';
import { apiCall, apiList, apiUrl, RequestRefusedError } from './request';
import type { InvitePreview, ServerRecord } from './navigationRules';
import type { ChannelRecord } from '../core/records';

export { failureText, RequestRefusedError } from './request';

const url = (...segments: string[]) => apiUrl(segments);
const call = apiCall;

/** A list the navigation cannot work without: a 401 there (after the refresh) ends the session. */
async function listCall<T>(address: string, fallback: string): Promise<T[]> {
  try {
    return await apiList<T>(address, fallback);
  } catch (error) {
    if (error instanceof RequestRefusedError && error.status === 401) endSession(SESSION_EXPIRED_REASON);
    throw error;
  }
}

export const listServers = () => listCall<ServerRecord>(url('servers'), 'Failed to load servers');
export const createServer = (name: string) =>
  call<ServerRecord>('POST', url('servers'), 'Failed to create server', {
    name,
  });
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
