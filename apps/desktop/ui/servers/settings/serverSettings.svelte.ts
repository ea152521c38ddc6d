// The server settings view's frame and Overview tab: the own standing that decides the tabs, the
// server's name, description and icon, leaving, and deleting with the typed name and password.
import { canAdminister, canDeleteServer, canLeaveServer, standingOf, type RoleSummary } from '../permissions';
import { failureText, requestSlot, runInSlot, type RequestSlot } from '../request';
import type { ServerDetails } from './settingsApi';
import { visibleTabs, type SettingsTab } from './settingsRules';

export interface RemovalEvent {
  server_id: string;
  server_name: string;
  reason: 'deleted' | 'left';
}

export interface ServerSettingsApi {
  fetchMyRole(serverId: string): Promise<RoleSummary>;
  fetchMyPermissions(serverId: string): Promise<string[]>;
  getServer(serverId: string): Promise<ServerDetails>;
  saveServer(serverId: string, fields: { name: string; description: string; icon_url: string }): Promise<unknown>;
  deleteServer(serverId: string, currentPassword: string): Promise<unknown>;
  leaveServer(serverId: string): Promise<unknown>;
  /** The platform's alert box. */
  alert(text: string): void;
  /** Raises "removed_from_server" on the local event bus, as the server would. */
  announceRemoval(event: RemovalEvent): void;
}

export class ServerSettingsState {
  rank = $state(1);
  isOwner = $state(false);
  permissions = $state.raw<string[]>([]);
  loaded = $state(false);
  name = $state('');
  description = $state('');
  iconUrl = $state('');
  /** The name as stored, for the leave and delete texts. */
  serverName = $state('');
  tab = $state<SettingsTab>('Overview');
  /** Counts tab selections: every selection, even of the open tab, reloads its data. */
  tabVisit = $state(0);
  /** The error line shared by the leave section and the moderation tabs. */
  error = $state('');

  leaveConfirming = $state(false);
  deleteOpen = $state(false);
  deleteName = $state('');
  deletePassword = $state('');
  deleteRequest = $state<RequestSlot>(requestSlot());

  readonly serverId: string;
  private readonly api: ServerSettingsApi;

  constructor(
    api: ServerSettingsApi,
    serverId: string,
    initial: { name?: string; description?: string; iconUrl?: string } = {},
  ) {
    this.api = api;
    this.serverId = serverId;
    this.name = initial.name ?? '';
    this.description = initial.description ?? '';
    this.iconUrl = initial.iconUrl ?? '';
  }

  get tabs(): SettingsTab[] {
    return visibleTabs(this.rank, this.permissions);
  }

  get canEdit(): boolean {
    return canAdminister(this.rank);
  }

  get canLeave(): boolean {
    return canLeaveServer(this.isOwner);
  }

  get canDelete(): boolean {
    return canDeleteServer(this.isOwner, this.rank);
  }

  /** Exact, case-sensitive and untrimmed: the typed name must be the server's name. */
  get deleteReady(): boolean {
    return !this.deleteRequest.busy && this.deleteName === this.serverName && this.deletePassword !== '';
  }

  /** One request after another; the loaded flag is set at the end whatever happened. */
  async open(): Promise<void> {
    try {
      const standing = standingOf(await this.api.fetchMyRole(this.serverId).catch(() => ({})));
      this.rank = standing.rank;
      this.isOwner = standing.isOwner;
      this.permissions = await this.api.fetchMyPermissions(this.serverId).catch(() => []);
      try {
        const record = await this.api.getServer(this.serverId);
        this.name = record.name ?? '';
        this.description = record.description ?? '';
        this.iconUrl = record.icon_url ?? '';
        this.serverName = this.name;
      } catch (error) {
        console.warn('Failed to load server settings:', error);
      }
    } finally {
      this.loaded = true;
    }
  }

  selectTab(tab: SettingsTab): void {
    this.error = '';
    this.tab = tab;
    this.tabVisit += 1;
  }

  /** Answers whether the server took the new values. */
  async save(): Promise<boolean> {
    if (!this.loaded) return false;
    try {
      await this.api.saveServer(this.serverId, {
        name: this.name,
        description: this.description,
        icon_url: this.iconUrl,
      });
      this.serverName = this.name;
      return true;
    } catch (error) {
      this.api.alert(failureText(error, 'Failed to save server settings'));
      return false;
    }
  }

  /** Answers whether the user has left (the view then closes). */
  async leave(): Promise<boolean> {
    try {
      await this.api.leaveServer(this.serverId);
      this.api.announceRemoval({ server_id: this.serverId, server_name: this.serverName, reason: 'left' });
      return true;
    } catch (error) {
      this.leaveConfirming = false;
      this.error = failureText(error, 'Failed to leave server');
      return false;
    }
  }

  cancelDelete(): void {
    this.deleteOpen = false;
    this.deleteName = '';
    this.deletePassword = '';
  }

  async deleteServer(): Promise<boolean> {
    if (!this.deleteReady) return false;
    const deleted = await runInSlot(this.deleteRequest, 'Network error', async () => {
      await this.api.deleteServer(this.serverId, this.deletePassword);
    });
    if (deleted)
      this.api.announceRemoval({ server_id: this.serverId, server_name: this.serverName, reason: 'deleted' });
    return deleted;
  }
}
