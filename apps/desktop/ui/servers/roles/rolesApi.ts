// Custom roles, their assignment to members, and channel overwrites.
import { apiCall, apiList, apiUrl } from '../request';
import type { ChannelOverwrites, OverwriteLists, RoleRecord } from './roleRules';

export const listRoles = (serverId: string) =>
  apiList<RoleRecord>(apiUrl(['servers', serverId, 'roles']), 'Failed to load roles');

export interface RoleFields {
  name?: string;
  color?: string;
  permissions?: string[];
  position?: number;
}

export const createRole = (serverId: string, fields: RoleFields) =>
  apiCall<RoleRecord>('POST', apiUrl(['servers', serverId, 'roles']), 'Failed to create role', fields);
export const updateRole = (serverId: string, roleId: string, fields: RoleFields) =>
  apiCall<RoleRecord>('PATCH', apiUrl(['servers', serverId, 'roles', roleId]), 'Failed to update role', fields);
export const deleteRole = (serverId: string, roleId: string) =>
  apiCall<unknown>('DELETE', apiUrl(['servers', serverId, 'roles', roleId]), 'Failed to delete role');

export const assignRole = (serverId: string, userId: string, roleId: string) =>
  apiCall<unknown>('PUT', apiUrl(['servers', serverId, 'members', userId, 'roles', roleId]), 'Failed to assign role');
export const unassignRole = (serverId: string, userId: string, roleId: string) =>
  apiCall<unknown>(
    'DELETE',
    apiUrl(['servers', serverId, 'members', userId, 'roles', roleId]),
    'Failed to unassign role',
  );

export async function listOverwrites(channelId: string): Promise<ChannelOverwrites> {
  const body = await apiCall<Partial<ChannelOverwrites> | null>(
    'GET',
    apiUrl(['channels', channelId, 'overwrites']),
    'Failed to load channel overwrites',
  );
  return { roles: body?.roles ?? [], members: body?.members ?? [] };
}

export type OverwriteKind = 'role' | 'member';

const SET_FALLBACK: Record<OverwriteKind, string> = {
  role: 'Failed to set role overwrite',
  member: 'Failed to set member overwrite',
};
const REMOVE_FALLBACK: Record<OverwriteKind, string> = {
  role: 'Failed to remove role overwrite',
  member: 'Failed to remove member overwrite',
};

/** Replaces a whole overwrite row: both lists always travel together. */
export const setOverwrite = (channelId: string, kind: OverwriteKind, targetId: string, lists: OverwriteLists) =>
  apiCall<unknown>('PUT', apiUrl(['channels', channelId, 'overwrites', kind, targetId]), SET_FALLBACK[kind], {
    allow: lists.allow,
    deny: lists.deny,
  });
export const removeOverwrite = (channelId: string, kind: OverwriteKind, targetId: string) =>
  apiCall<unknown>('DELETE', apiUrl(['channels', channelId, 'overwrites', kind, targetId]), REMOVE_FALLBACK[kind]);
