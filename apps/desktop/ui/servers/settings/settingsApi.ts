// The REST calls of the server settings view.
import { authFetch } from '../../core/api';
import { apiCall, apiList, apiUrl, RequestRefusedError } from '../request';
import { auditLogQuery, type AuditEntry, type Invite, type Usage } from './settingsRules';

export interface ServerDetails {
  id: string;
  name?: string;
  description?: string | null;
  icon_url?: string | null;
}

export interface Emoji {
  id: string;
  name: string;
  url: string;
}

export interface Ban {
  user_id: string;
  username: string;
  reason?: string | null;
  created_at: string;
  banned_by?: string | null;
}

const server = (serverId: string, ...rest: string[]) => apiUrl(['servers', serverId, ...rest]);

export const getServer = (serverId: string) =>
  apiCall<ServerDetails>('GET', server(serverId), 'Failed to load server settings');
export const saveServer = (serverId: string, fields: { name: string; description: string; icon_url: string }) =>
  apiCall<ServerDetails>('PATCH', server(serverId), 'Failed to save server settings', fields);
export const deleteServer = (serverId: string, currentPassword: string) =>
  apiCall<unknown>('DELETE', server(serverId), 'Could not delete server', { current_password: currentPassword });
export const leaveServer = (serverId: string) =>
  apiCall<unknown>('DELETE', server(serverId, 'members', 'me'), 'Failed to leave server');

export const listEmojis = (serverId: string) => apiList<Emoji>(server(serverId, 'emojis'), 'Failed to load emojis');

/** A multipart body: the browser writes its own content type with the boundary. */
export async function uploadEmoji(serverId: string, name: string, file: File): Promise<void> {
  const form = new FormData();
  form.append('name', name);
  form.append('file', file);
  const response = await authFetch(server(serverId, 'emojis'), { method: 'POST', body: form });
  if (!response.ok) throw new RequestRefusedError(response.status, 'Failed to upload emoji');
}

export async function deleteEmoji(serverId: string, emojiId: string): Promise<void> {
  const response = await authFetch(server(serverId, 'emojis', emojiId), { method: 'DELETE' });
  if (!response.ok) throw new RequestRefusedError(response.status, 'Failed to delete emoji');
}

export const listInvites = (serverId: string) => apiList<Invite>(server(serverId, 'invites'), 'Failed to load invites');
export const createInvite = (serverId: string, expiresInHours: number | null, maxUses: number | null) =>
  apiCall<Invite>('POST', server(serverId, 'invites'), 'Failed to create invite', {
    expires_in_hours: expiresInHours,
    max_uses: maxUses,
  });
export const revokeInvite = (serverId: string, code: string) =>
  apiCall<unknown>('DELETE', server(serverId, 'invites', code), 'Failed to revoke invite');

export const listBans = (serverId: string) => apiList<Ban>(server(serverId, 'bans'), 'Failed to load bans');
export const liftBan = (serverId: string, userId: string) =>
  apiCall<unknown>('DELETE', server(serverId, 'bans', userId), 'Failed to lift ban');

export const readAuditLog = (serverId: string, params: { before?: string; limit?: number }, fallback: string) =>
  apiList<AuditEntry>(apiUrl(['servers', serverId, 'audit-log'], auditLogQuery(params)), fallback);

export const readUsage = (serverId: string) => apiCall<Usage>('GET', server(serverId, 'usage'), 'Failed to load usage');
