// The state behind the member list and its dialogs: the roster with live presence, the own
// standing that decides what to offer, the profile card (only the latest request counts), and the
// manage and nickname dialogs. The view draws it; answers for a server the list has left are dropped.
import {
  assignableBaseRoles,
  assignableCustomRoles,
  canAdminister,
  canDeleteServer,
  canManageMember,
  canManageRoles,
  standingOf,
  type RoleSummary,
} from '../permissions';
import type { GatewayHandlers, ServerEvent } from '../../core/gatewayEvents';
import { requestSlot, runInSlot, type RequestSlot } from '../request';
import type { RoleRecord } from '../roles/roleRules';
import {
  applyPresence,
  initialRoleChoice,
  patchMember,
  trimmedOrNull,
  withRoleIds,
  type MemberRecord,
  type UserProfile,
} from './memberRules';
import { ProfileState } from './profileState.svelte';

export interface MemberListApi {
  listMembers(serverId: string): Promise<MemberRecord[]>;
  fetchMyRole(serverId: string): Promise<RoleSummary>;
  fetchMyPermissions(serverId: string): Promise<string[]>;
  listRoles(serverId: string): Promise<RoleRecord[]>;
  fetchProfile(userId: string, serverId: string | null): Promise<UserProfile>;
  setMemberRole(serverId: string, userId: string, role: string): Promise<unknown>;
  kickMember(serverId: string, userId: string): Promise<unknown>;
  banMember(serverId: string, userId: string, reason: string | null): Promise<unknown>;
  transferOwnership(serverId: string, userId: string, password: string): Promise<unknown>;
  assignRole(serverId: string, userId: string, roleId: string): Promise<unknown>;
  unassignRole(serverId: string, userId: string, roleId: string): Promise<unknown>;
  setNickname(serverId: string, userId: string, self: boolean, nickname: string | null): Promise<string | null>;
  setBetaBadge(userId: string, hasBetaBadge: boolean): Promise<boolean>;
}

export type ManageMode = 'menu' | 'kick' | 'ban' | 'transfer';

export class MemberListState {
  serverId = $state('');
  members = $state.raw<MemberRecord[]>([]);
  loading = $state(false);
  rank = $state(1);
  isOwner = $state(false);
  permissions = $state.raw<string[]>([]);
  customRoles = $state.raw<RoleRecord[]>([]);

  readonly profiles: ProfileState;

  manageTarget = $state.raw<MemberRecord | null>(null);
  manageMode = $state<ManageMode>('menu');
  chosenRole = $state('member');
  banReason = $state('');
  transferPassword = $state('');
  manage = $state<RequestSlot>(requestSlot());

  nicknameTarget = $state.raw<MemberRecord | null>(null);
  nicknameText = $state('');
  nickname = $state<RequestSlot>(requestSlot());

  readonly currentUserId: string;
  private readonly api: MemberListApi;

  constructor(api: MemberListApi, currentUserId: string) {
    this.api = api;
    this.currentUserId = currentUserId;
    this.profiles = new ProfileState(api, (userId, hasBetaBadge) => {
      this.members = patchMember(this.members, userId, { has_beta_badge: hasBetaBadge });
    });
  }

  get canChangeRoles(): boolean {
    return canAdminister(this.rank);
  }

  get roleChoices() {
    return assignableBaseRoles(this.rank);
  }

  get canTransfer(): boolean {
    return canDeleteServer(this.isOwner, this.rank);
  }

  get assignableRoles(): RoleRecord[] {
    if (!canManageRoles(this.permissions)) return [];
    const own = this.members.find((member) => member.id === this.currentUserId);
    return assignableCustomRoles(this.customRoles, own?.role_ids ?? [], this.isOwner, this.rank);
  }

  canManage(member: MemberRecord): boolean {
    return canManageMember(this.rank, { ...member, user_id: member.id }, this.currentUserId);
  }

  /** Loads everything for a server; a change of server drops what belonged to the last one. */
  open(serverId: string): void {
    if (serverId !== this.serverId) {
      this.serverId = serverId;
      this.members = [];
      this.customRoles = [];
      this.permissions = [];
      this.rank = 1;
      this.isOwner = false;
    }
    this.reloadMembers();
    this.reloadStanding();
    this.reloadRoles();
    this.reloadPermissions();
  }

  reloadMembers(): void {
    const serverId = this.serverId;
    this.loading = this.members.length === 0;
    this.api
      .listMembers(serverId)
      .then((list) => {
        if (serverId === this.serverId) this.members = list.map(withRoleIds);
      })
      .catch((error: unknown) => console.warn('Failed to load members:', error))
      .finally(() => {
        if (serverId === this.serverId) this.loading = false;
      });
  }

  reloadStanding(): void {
    const serverId = this.serverId;
    this.api
      .fetchMyRole(serverId)
      .catch(() => ({}))
      .then((summary) => {
        if (serverId !== this.serverId) return;
        const standing = standingOf(summary);
        this.rank = standing.rank;
        this.isOwner = standing.isOwner;
      });
  }

  reloadRoles(): void {
    const serverId = this.serverId;
    this.api
      .listRoles(serverId)
      .catch(() => [])
      .then((roles) => {
        if (serverId === this.serverId) this.customRoles = roles;
      });
  }

  reloadPermissions(): void {
    const serverId = this.serverId;
    this.api
      .fetchMyPermissions(serverId)
      .catch(() => [])
      .then((list) => {
        if (serverId === this.serverId) this.permissions = list;
      });
  }

  /** Gateway handlers, by event name, for the view to subscribe while it is mounted. */
  readonly handlers: GatewayHandlers = {
    presence_updated: (event) => {
      if (event.user_id && event.status) this.members = applyPresence(this.members, event.user_id, event.status);
    },
    member_joined: (event: ServerEvent) => this.memberChanged(event),
    member_left: (event: ServerEvent) => this.memberChanged(event),
    member_updated: (event: ServerEvent) => this.memberChanged(event),
    role_created: (event: ServerEvent) => this.forThisServer(event) && this.reloadRoles(),
    role_updated: (event: ServerEvent) => this.forThisServer(event) && this.reloadRoles(),
    role_deleted: (event: ServerEvent) => this.forThisServer(event) && this.reloadRoles(),
    member_role_assigned: (event: ServerEvent) => this.rolesOfMemberChanged(event),
    member_role_unassigned: (event: ServerEvent) => this.rolesOfMemberChanged(event),
  };

  private forThisServer(event: ServerEvent): boolean {
    return !!this.serverId && event.server_id === this.serverId;
  }

  private memberChanged(event: ServerEvent): void {
    if (!this.forThisServer(event)) return;
    this.reloadMembers();
    if (event.user_id === this.currentUserId) this.reloadStanding();
  }

  private rolesOfMemberChanged(event: ServerEvent): void {
    if (!this.forThisServer(event)) return;
    this.reloadMembers();
    this.reloadPermissions();
  }

  // Manage dialog.

  openProfile(userId: string): Promise<void> {
    return this.profiles.open(userId, this.serverId || null);
  }

  openManage(member: MemberRecord): void {
    this.nicknameTarget = null;
    this.manageTarget = member;
    this.manageMode = 'menu';
    this.chosenRole = initialRoleChoice(member);
    this.banReason = '';
    this.transferPassword = '';
    this.manage.error = '';
  }

  closeManage(): void {
    this.manageTarget = null;
  }

  /** Runs one of the dialog's actions; success applies the change locally and closes the dialog. */
  private async act(
    run: (serverId: string, target: MemberRecord) => Promise<unknown>,
    apply: (target: MemberRecord) => void,
  ): Promise<void> {
    const target = this.manageTarget;
    if (!target) return;
    const serverId = this.serverId;
    await runInSlot(this.manage, 'Network error', async () => {
      await run(serverId, target);
      if (serverId !== this.serverId) return;
      apply(target);
      this.manageTarget = null;
    });
  }

  saveRole(): Promise<void> {
    const role = this.chosenRole;
    return this.act(
      (serverId, target) => this.api.setMemberRole(serverId, target.id, role),
      (target) => (this.members = patchMember(this.members, target.id, { role })),
    );
  }

  kick(): Promise<void> {
    return this.act(
      (serverId, target) => this.api.kickMember(serverId, target.id),
      (target) => this.removeMember(target.id),
    );
  }

  ban(): Promise<void> {
    const reason = trimmedOrNull(this.banReason);
    return this.act(
      (serverId, target) => this.api.banMember(serverId, target.id, reason),
      (target) => this.removeMember(target.id),
    );
  }

  transfer(): Promise<void> {
    const password = this.transferPassword;
    return this.act(
      (serverId, target) => this.api.transferOwnership(serverId, target.id, password),
      () => {
        this.reloadMembers();
        this.reloadStanding();
      },
    );
  }

  private removeMember(id: string): void {
    this.members = this.members.filter((member) => member.id !== id);
  }

  async toggleCustomRole(roleId: string, held: boolean): Promise<void> {
    const target = this.manageTarget;
    if (!target) return;
    const serverId = this.serverId;
    await runInSlot(this.manage, 'Failed to update roles', async () => {
      if (held) await this.api.assignRole(serverId, target.id, roleId);
      else await this.api.unassignRole(serverId, target.id, roleId);
      const current = this.members.find((member) => member.id === target.id) ?? target;
      const others = (current.role_ids ?? []).filter((id) => id !== roleId);
      const roleIds = held ? [...others, roleId] : others;
      this.members = patchMember(this.members, target.id, { role_ids: roleIds });
      if (this.manageTarget?.id === target.id) this.manageTarget = { ...this.manageTarget, role_ids: roleIds };
    });
  }

  // Nickname dialog.

  openNickname(member: MemberRecord): void {
    this.manageTarget = null;
    this.nicknameTarget = member;
    this.nicknameText = member.nickname ?? '';
    this.nickname.error = '';
  }

  closeNickname(): void {
    this.nicknameTarget = null;
  }

  get nicknameForSelf(): boolean {
    return this.nicknameTarget?.id === this.currentUserId;
  }

  async saveNickname(): Promise<void> {
    const target = this.nicknameTarget;
    if (!target) return;
    const serverId = this.serverId;
    const text = trimmedOrNull(this.nicknameText);
    await runInSlot(this.nickname, 'Failed to update nickname', async () => {
      const nickname = await this.api.setNickname(serverId, target.id, target.id === this.currentUserId, text);
      if (serverId !== this.serverId) return;
      this.members = patchMember(this.members, target.id, { nickname });
      this.nicknameTarget = null;
    });
  }
}
