// The channel permission editor: role and member overwrite rows, each cell cycling between
// inherit, allow and deny and sending its whole row; rows added locally until a cell is clicked.
import { SvelteSet } from 'svelte/reactivity';
import { holdsPermission } from '../permissions';
import { failureText } from '../request';
import type { MemberRecord } from '../members/memberRules';
import {
  nextOverwriteState,
  overwriteState,
  withOverwriteState,
  type ChannelOverwrites,
  type OverwriteLists,
  type RoleRecord,
} from './roleRules';
import type { OverwriteKind } from './rolesApi';

export interface PermissionEditorApi {
  listOverwrites(channelId: string): Promise<ChannelOverwrites>;
  listRoles(serverId: string): Promise<RoleRecord[]>;
  fetchMyPermissions(serverId: string): Promise<string[]>;
  listMembers(serverId: string): Promise<MemberRecord[]>;
  setOverwrite(channelId: string, kind: OverwriteKind, targetId: string, lists: OverwriteLists): Promise<unknown>;
  removeOverwrite(channelId: string, kind: OverwriteKind, targetId: string): Promise<unknown>;
}

export interface OverwriteRow extends OverwriteLists {
  kind: OverwriteKind;
  id: string;
}

export class PermissionEditorState {
  loading = $state(false);
  error = $state('');
  roles = $state.raw<RoleRecord[]>([]);
  members = $state.raw<MemberRecord[]>([]);
  ownPermissions = $state.raw<string[]>([]);
  roleRows = $state.raw<OverwriteRow[]>([]);
  memberRows = $state.raw<OverwriteRow[]>([]);
  readonly busy = new SvelteSet<string>();

  private readonly api: PermissionEditorApi;
  private readonly channelId: string;
  private readonly serverId: string;

  constructor(api: PermissionEditorApi, channelId: string, serverId: string) {
    this.api = api;
    this.channelId = channelId;
    this.serverId = serverId;
  }

  async load(): Promise<void> {
    this.loading = true;
    this.error = '';
    try {
      const [overwrites, roles, own] = await Promise.all([
        this.api.listOverwrites(this.channelId),
        this.api.listRoles(this.serverId),
        this.api.fetchMyPermissions(this.serverId),
      ]);
      this.roles = roles;
      this.ownPermissions = own;
      this.roleRows = overwrites.roles.map((row) => ({
        kind: 'role',
        id: row.role_id,
        allow: row.allow,
        deny: row.deny,
      }));
      this.memberRows = overwrites.members.map((row) => ({
        kind: 'member',
        id: row.user_id,
        allow: row.allow,
        deny: row.deny,
      }));
      this.members = await this.api.listMembers(this.serverId).catch(() => []);
    } catch (error) {
      this.error = failureText(error, 'Failed to load channel permissions');
    } finally {
      this.loading = false;
    }
  }

  /** Non-default roles without a row yet. */
  get addableRoles(): RoleRecord[] {
    return this.roles.filter((role) => !role.is_default && !this.roleRows.some((row) => row.id === role.id));
  }

  get addableMembers(): MemberRecord[] {
    return this.members.filter((member) => !this.memberRows.some((row) => row.id === member.id));
  }

  roleName(id: string): string {
    return this.roles.find((role) => role.id === id)?.name ?? 'Unknown role';
  }

  memberName(id: string): string {
    return this.members.find((member) => member.id === id)?.username ?? 'Unknown member';
  }

  role(id: string): RoleRecord | undefined {
    return this.roles.find((role) => role.id === id);
  }

  /** A new empty row, kept locally until one of its cells is clicked. */
  addRow(kind: OverwriteKind, id: string): void {
    if (!id) return;
    const row: OverwriteRow = { kind, id, allow: [], deny: [] };
    if (kind === 'role') this.roleRows = [...this.roleRows, row];
    else this.memberRows = [...this.memberRows, row];
  }

  static busyKey(row: OverwriteRow, permission: string): string {
    return `${row.kind}:${row.id}:${permission}`;
  }

  async cycle(row: OverwriteRow, permission: string): Promise<void> {
    const key = PermissionEditorState.busyKey(row, permission);
    if (this.busy.has(key)) return;
    const state = nextOverwriteState(overwriteState(row, permission), holdsPermission(this.ownPermissions, permission));
    const lists = withOverwriteState(row, permission, state);
    this.busy.add(key);
    this.error = '';
    try {
      await this.api.setOverwrite(this.channelId, row.kind, row.id, lists);
      this.replaceRow(row, (current) => ({ ...current, ...lists }));
    } catch (error) {
      this.error = failureText(error, 'Failed to update overwrite');
    } finally {
      this.busy.delete(key);
    }
  }

  async remove(row: OverwriteRow): Promise<void> {
    this.error = '';
    try {
      await this.api.removeOverwrite(this.channelId, row.kind, row.id);
      this.replaceRow(row, () => null);
    } catch (error) {
      this.error = failureText(error, 'Failed to remove overwrite');
    }
  }

  private replaceRow(row: OverwriteRow, change: (current: OverwriteRow) => OverwriteRow | null): void {
    const apply = (rows: OverwriteRow[]) =>
      rows.flatMap((current) => {
        if (current.id !== row.id) return [current];
        const next = change(current);
        return next ? [next] : [];
      });
    if (row.kind === 'role') this.roleRows = apply(this.roleRows);
    else this.memberRows = apply(this.memberRows);
  }
}
