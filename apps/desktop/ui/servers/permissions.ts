// What the signed-in user may do in a server, as the server reports it: the built-in role's rank
// and the effective permission list. The client only decides what to offer; the server enforces.
import { apiPath, authFetch, getServerUrl, readJsonTolerant, responseErrorText } from '../core/api';

export type PermissionName =
  | 'view_channel'
  | 'send_messages'
  | 'manage_messages'
  | 'manage_channels'
  | 'manage_roles'
  | 'manage_server'
  | 'kick_members'
  | 'ban_members'
  | 'manage_emojis'
  | 'create_invite'
  | 'mention_everyone'
  | 'attach_files'
  | 'add_reactions'
  | 'administrator';

export interface PermissionEntry {
  name: PermissionName;
  label: string;
  description: string;
}

/** Every permission, in the order every grid and checklist shows them. */
export const permissionCatalog: readonly PermissionEntry[] = [
  { name: 'view_channel', label: 'View Channel', description: 'See this channel and read its messages' },
  { name: 'send_messages', label: 'Send Messages', description: 'Post messages in text channels' },
  { name: 'manage_messages', label: 'Manage Messages', description: "Delete, pin, lock or hide others' messages" },
  { name: 'manage_channels', label: 'Manage Channels', description: 'Create, rename, delete and reorder channels' },
  { name: 'manage_roles', label: 'Manage Roles', description: 'Create, edit and assign roles ranked below your own' },
  { name: 'manage_server', label: 'Manage Server', description: 'Rename the server, change its icon and settings' },
  { name: 'kick_members', label: 'Kick Members', description: 'Remove members ranked below your own' },
  { name: 'ban_members', label: 'Ban Members', description: 'Ban members ranked below your own' },
  { name: 'manage_emojis', label: 'Manage Emojis', description: 'Upload and delete custom emojis' },
  { name: 'create_invite', label: 'Create Invite', description: 'Generate invite links to the server' },
  { name: 'mention_everyone', label: 'Mention Everyone', description: 'Use @everyone and @here' },
  { name: 'attach_files', label: 'Attach Files', description: 'Upload attachments to messages' },
  { name: 'add_reactions', label: 'Add Reactions', description: 'React to messages with emoji' },
  { name: 'administrator', label: 'Administrator', description: 'Bypasses every permission check and overwrite' },
];

export const RANK = { member: 1, moderator: 2, admin: 3, owner: 4, siteOwner: 5 } as const;

export type BaseRole = 'member' | 'moderator' | 'admin' | 'owner';

/** The user's own standing in one server as the server answers it. */
export interface RoleSummary {
  role?: string;
  rank?: number;
  is_owner?: boolean;
}

export interface MemberStanding {
  user_id?: string;
  role?: string | null;
  is_owner?: boolean;
  is_site_owner?: boolean;
}

export interface BaseRoleOption {
  value: Exclude<BaseRole, 'owner'>;
  label: string;
  rank: number;
}

/** Built-in roles that can be given to a member; ownership moves only by transfer. */
export const baseRoleLadder: readonly BaseRoleOption[] = [
  { value: 'member', label: 'Member', rank: RANK.member },
  { value: 'moderator', label: 'Moderator', rank: RANK.moderator },
  { value: 'admin', label: 'Admin', rank: RANK.admin },
];

export function memberRank(member: MemberStanding): number {
  if (member.is_site_owner) return RANK.siteOwner;
  if (member.is_owner || member.role === 'owner') return RANK.owner;
  if (member.role === 'admin') return RANK.admin;
  if (member.role === 'moderator') return RANK.moderator;
  return RANK.member;
}

export function memberRoleLabel(member: MemberStanding): string {
  if (member.is_site_owner) return 'Site owner';
  if (member.is_owner) return 'Owner';
  return member.role ?? '';
}

/** Rank and owner flag of a role answer, with the defaults for absent fields. */
export function standingOf(summary: RoleSummary | null | undefined): {
  rank: number;
  isOwner: boolean;
  role: string | null;
} {
  return {
    rank: typeof summary?.rank === 'number' ? summary.rank : RANK.member,
    isOwner: summary?.is_owner === true,
    role: typeof summary?.role === 'string' ? summary.role : null,
  };
}

export function holdsPermission(list: readonly string[], permission: string): boolean {
  return list.includes('administrator') || list.includes(permission);
}

export function grantablePermissions(list: readonly string[]): PermissionEntry[] {
  return permissionCatalog.filter((entry) => holdsPermission(list, entry.name));
}

export function canManageRoles(list: readonly string[]): boolean {
  return list.includes('administrator') || list.includes('manage_roles');
}

export function canEditChannelPermissions(list: readonly string[]): boolean {
  return ['administrator', 'manage_channels', 'manage_roles'].some((p) => list.includes(p));
}

export function canModerate(rank: number): boolean {
  return rank >= RANK.moderator;
}

export function canAdminister(rank: number): boolean {
  return rank >= RANK.admin;
}

export function canDeleteServer(isOwner: boolean, rank: number): boolean {
  return isOwner || rank >= RANK.siteOwner;
}

export function canLeaveServer(isOwner: boolean): boolean {
  return !isOwner;
}

/** Acting on a member needs moderation rights and a strictly higher rank; never on oneself. */
export function canManageMember(ownRank: number, target: MemberStanding, ownUserId: string): boolean {
  return ownRank >= RANK.moderator && target.user_id !== ownUserId && memberRank(target) < ownRank;
}

export function assignableBaseRoles(ownRank: number): BaseRoleOption[] {
  return baseRoleLadder.filter((option) => option.rank < ownRank);
}

export interface CustomRole {
  id: string;
  position: number;
  is_default?: boolean;
}

export function assignableCustomRoles<R extends CustomRole>(
  serverRoles: readonly R[],
  ownCustomRoleIds: readonly string[],
  isOwner: boolean,
  rank: number,
): R[] {
  const ownPositions = serverRoles.filter((r) => ownCustomRoleIds.includes(r.id)).map((r) => r.position);
  const highestOwn = ownPositions.length ? Math.max(...ownPositions) : -1;
  return serverRoles.filter(
    (role) => !role.is_default && (isOwner || rank >= RANK.siteOwner || role.position < highestOwn),
  );
}

export function canModerateMessages(role: string | null | undefined): boolean {
  return role === 'owner' || role === 'admin' || role === 'moderator';
}

export async function fetchMyPermissions(serverId: string): Promise<string[]> {
  const response = await authFetch(`${getServerUrl()}${apiPath('servers', serverId, 'permissions', 'me')}`);
  if (!response.ok) throw new Error(await responseErrorText(response, 'Failed to load permissions'));
  const body = (await readJsonTolerant(response)) as { permissions?: unknown } | null;
  return Array.isArray(body?.permissions) ? body.permissions.filter((p): p is string => typeof p === 'string') : [];
}

/** The own role summary; a refusal or a network failure counts as a plain member. */
export async function fetchMyRole(serverId: string): Promise<RoleSummary> {
  try {
    const response = await authFetch(`${getServerUrl()}${apiPath('servers', serverId, 'role')}`);
    if (!response.ok) return {};
    const body = await readJsonTolerant(response);
    return body && typeof body === 'object' ? (body as RoleSummary) : {};
  } catch {
    return {};
  }
}
