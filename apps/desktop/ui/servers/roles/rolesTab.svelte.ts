// The Roles tab: the server's custom roles in the order received, moves by swapping positions
// with a neighbour, deletion after the platform's confirmation, and the role form.
import { grantablePermissions, permissionCatalog } from '../permissions';
import { failureText, requestSlot, runInSlot, type RequestSlot } from '../request';
import { DEFAULT_ROLE_COLOR, deleteRoleQuestion, moveTarget, roleColor, type RoleRecord } from './roleRules';
import type { RoleFields } from './rolesApi';

export interface RolesTabApi {
  listRoles(serverId: string): Promise<RoleRecord[]>;
  createRole(serverId: string, fields: RoleFields): Promise<unknown>;
  updateRole(serverId: string, roleId: string, fields: RoleFields): Promise<unknown>;
  deleteRole(serverId: string, roleId: string): Promise<unknown>;
  /** The platform's confirmation box. */
  confirm(question: string): boolean;
}

export class RolesTabState {
  roles = $state.raw<RoleRecord[]>([]);
  loading = $state(false);
  error = $state('');

  formOpen = $state(false);
  editing = $state.raw<RoleRecord | null>(null);
  name = $state('');
  color = $state(DEFAULT_ROLE_COLOR);
  selected = $state.raw<string[]>([]);
  form = $state<RequestSlot>(requestSlot());

  /** The signed-in user's own permissions: only those can be granted. */
  ownPermissions = $state.raw<string[]>([]);

  private readonly api: RolesTabApi;
  private readonly serverId: string;

  constructor(api: RolesTabApi, serverId: string) {
    this.api = api;
    this.serverId = serverId;
  }

  get grantable() {
    return grantablePermissions(this.ownPermissions);
  }

  get showsAllPermissions(): boolean {
    return this.grantable.length === permissionCatalog.length;
  }

  async load(): Promise<void> {
    this.loading = true;
    this.error = '';
    try {
      this.roles = await this.api.listRoles(this.serverId);
    } catch (error) {
      this.error = failureText(error, 'Failed to load roles');
    } finally {
      this.loading = false;
    }
  }

  /** Swaps positions with the neighbour above (-1) or below (+1); both updates run at once. */
  async move(index: number, step: -1 | 1): Promise<void> {
    const role = this.roles[index];
    const neighbour = moveTarget(this.roles, index, step);
    if (!role || !neighbour) return;
    this.error = '';
    const results = await Promise.allSettled([
      this.api.updateRole(this.serverId, role.id, { position: neighbour.position }),
      this.api.updateRole(this.serverId, neighbour.id, { position: role.position }),
    ]);
    const failed = results.find((result) => result.status === 'rejected');
    if (failed) this.error = failureText(failed.reason, 'Failed to update role');
    else await this.load();
  }

  async remove(role: RoleRecord): Promise<void> {
    if (!this.api.confirm(deleteRoleQuestion(role.name))) return;
    this.error = '';
    try {
      await this.api.deleteRole(this.serverId, role.id);
      await this.load();
    } catch (error) {
      this.error = failureText(error, 'Failed to delete role');
    }
  }

  openNew(): void {
    this.openForm(null);
  }

  openEdit(role: RoleRecord): void {
    this.openForm(role);
  }

  private openForm(role: RoleRecord | null): void {
    this.editing = role;
    this.name = role?.name ?? '';
    this.color = role ? roleColor(role) : DEFAULT_ROLE_COLOR;
    this.selected = [...(role?.permissions ?? [])];
    this.form.error = '';
    this.formOpen = true;
  }

  closeForm(): void {
    this.formOpen = false;
    this.form.error = '';
  }

  /** Toggles one shown permission; permissions the grid does not show stay as they were. */
  toggle(permission: string): void {
    this.selected = this.selected.includes(permission)
      ? this.selected.filter((p) => p !== permission)
      : [...this.selected, permission];
  }

  async submit(): Promise<void> {
    const name = this.name.trim();
    if (!name) return;
    const fields = { name, color: this.color, permissions: [...this.selected] };
    const editing = this.editing;
    const saved = await runInSlot(this.form, editing ? 'Failed to update role' : 'Failed to create role', async () => {
      if (editing) await this.api.updateRole(this.serverId, editing.id, fields);
      else await this.api.createRole(this.serverId, fields);
    });
    if (!saved) return;
    this.formOpen = false;
    await this.load();
  }
}
