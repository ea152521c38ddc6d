// Pure rules of the role list and the channel overwrite editor.
import { holdsPermission, type PermissionEntry } from '../permissions';

export const DEFAULT_ROLE_COLOR = '#99aab5';
export const ROLE_NAME_MAX = 50;

export interface RoleRecord {
  id: string;
  name: string;
  color?: string | null;
  permissions?: string[];
  position: number;
  is_default?: boolean;
}

export interface OverwriteLists {
  allow: string[];
  deny: string[];
}

export interface RoleOverwriteRow extends OverwriteLists {
  role_id: string;
}

export interface MemberOverwriteRow extends OverwriteLists {
  user_id: string;
}

export interface ChannelOverwrites {
  roles: RoleOverwriteRow[];
  members: MemberOverwriteRow[];
}

export type OverwriteState = 'allow' | 'deny' | 'inherit';

export const STATE_SYMBOL: Record<OverwriteState, string> = {
  allow: '✓',
  deny: '✕',
  inherit: '·',
};

export function roleColor(role: { color?: string | null } | undefined): string {
  return role?.color || DEFAULT_ROLE_COLOR;
}

/** A permission in both lists reads as allowed. */
export function overwriteState(row: OverwriteLists, permission: string): OverwriteState {
  if (row.allow.includes(permission)) return 'allow';
  if (row.deny.includes(permission)) return 'deny';
  return 'inherit';
}

/** One click: inherit → allow (or deny for a permission one lacks) → deny → inherit. */
export function nextOverwriteState(state: OverwriteState, holds: boolean): OverwriteState {
  if (state === 'inherit') return holds ? 'allow' : 'deny';
  if (state === 'allow') return 'deny';
  return 'inherit';
}

/** The row's lists with the permission moved to the given state. */
export function withOverwriteState(row: OverwriteLists, permission: string, state: OverwriteState): OverwriteLists {
  const allow = row.allow.filter((p) => p !== permission);
  const deny = row.deny.filter((p) => p !== permission);
  if (state === 'allow') allow.push(permission);
  if (state === 'deny') deny.push(permission);
  return { allow, deny };
}

const CANNOT_ALLOW_NOTE = " -- you don't hold this permission yourself, so you can only deny it here, not allow it";

/** A cell's tooltip, and whether it is dimmed because the user cannot grant it. */
export function overwriteCellHint(
  entry: PermissionEntry,
  state: OverwriteState,
  ownPermissions: readonly string[],
): { tooltip: string; limited: boolean } {
  const limited = !holdsPermission(ownPermissions, entry.name) && state !== 'allow';
  return {
    tooltip: limited ? entry.description + CANNOT_ALLOW_NOTE : entry.description,
    limited,
  };
}

/** The neighbour a move swaps positions with, or null when the move does nothing. */
export function moveTarget(roles: readonly RoleRecord[], index: number, step: -1 | 1): RoleRecord | null {
  const role = roles[index];
  const neighbour = roles[index + step];
  if (!role || !neighbour || role.is_default || neighbour.is_default) return null;
  return neighbour;
}

export function canMoveUp(roles: readonly RoleRecord[], index: number): boolean {
  return moveTarget(roles, index, -1) !== null;
}

export function canMoveDown(roles: readonly RoleRecord[], index: number): boolean {
  return moveTarget(roles, index, 1) !== null;
}

export function deleteRoleQuestion(name: string): string {
  return `Delete the "${name}" role? Members who have it will lose its permissions.`;
}

export function roleSummaryText(role: RoleRecord): string {
  return role.permissions && role.permissions.length > 0 ? role.permissions.join(', ') : 'No permissions';
}
