// The state of the settings tabs that list things: emojis, invites, bans, the audit log and usage.
// Each reloads whenever its tab is selected; failures go to the shared error line unless the tab
// has its own.
import { failureText, requestSlot, runInSlot, type RequestSlot } from '../request';
import type { Ban, Emoji } from './settingsApi';
import { AUDIT_PAGE_SIZE, COPIED_MS, type AuditEntry, type Invite, type Usage } from './settingsRules';

/** Where a tab shows failures that belong on the shared line. */
export interface ErrorLine {
  error: string;
}

export interface EmojisApi {
  listEmojis(serverId: string): Promise<Emoji[]>;
  uploadEmoji(serverId: string, name: string, file: File): Promise<void>;
  deleteEmoji(serverId: string, emojiId: string): Promise<void>;
  confirm(question: string): boolean;
  alert(text: string): void;
}

export class EmojisTabState {
  emojis = $state.raw<Emoji[]>([]);
  loading = $state(false);
  name = $state('');
  file = $state.raw<File | null>(null);
  upload = $state<RequestSlot>(requestSlot());

  constructor(
    private readonly api: EmojisApi,
    private readonly serverId: string,
  ) {}

  async load(): Promise<void> {
    this.loading = true;
    try {
      this.emojis = await this.api.listEmojis(this.serverId);
    } catch (error) {
      console.warn('Failed to load emojis:', error);
    } finally {
      this.loading = false;
    }
  }

  /** Answers whether the upload went through (the view then clears its file chooser). */
  async submit(): Promise<boolean> {
    const name = this.name.trim();
    const file = this.file;
    if (!file || !name) return false;
    const done = await runInSlot(this.upload, 'Failed to upload emoji', () =>
      this.api.uploadEmoji(this.serverId, name, file),
    );
    if (!done) return false;
    this.name = '';
    this.file = null;
    await this.load();
    return true;
  }

  async remove(emoji: Emoji): Promise<void> {
    if (!this.api.confirm('Delete this emoji?')) return;
    try {
      await this.api.deleteEmoji(this.serverId, emoji.id);
      await this.load();
    } catch (error) {
      this.api.alert(failureText(error, 'Failed to delete emoji'));
    }
  }
}

export interface InvitesApi {
  listInvites(serverId: string): Promise<Invite[]>;
  createInvite(serverId: string, expiresInHours: number | null, maxUses: number | null): Promise<Invite>;
  revokeInvite(serverId: string, code: string): Promise<unknown>;
  writeClipboard(text: string): Promise<void>;
}

export class InvitesTabState {
  invites = $state.raw<Invite[]>([]);
  expiresInHours = $state<number | null>(24);
  maxUses = $state<number | null>(null);
  lastCopied = $state<string | null>(null);

  constructor(
    private readonly api: InvitesApi,
    private readonly serverId: string,
    private readonly line: ErrorLine,
  ) {}

  async load(): Promise<void> {
    try {
      this.invites = await this.api.listInvites(this.serverId);
    } catch (error) {
      this.line.error = failureText(error, 'Failed to load invites');
    }
  }

  async create(): Promise<void> {
    this.line.error = '';
    try {
      const invite = await this.api.createInvite(this.serverId, this.expiresInHours, this.maxUses);
      this.invites = [invite, ...this.invites.filter((i) => i.code !== invite.code)];
      await this.copy(invite.code);
    } catch (error) {
      this.line.error = failureText(error, 'Failed to create invite');
    }
  }

  /** Remembers the copied code for two seconds; a clipboard refusal is ignored. */
  async copy(code: string): Promise<void> {
    try {
      await this.api.writeClipboard(code);
    } catch {
      return;
    }
    this.lastCopied = code;
    setTimeout(() => {
      if (this.lastCopied === code) this.lastCopied = null;
    }, COPIED_MS);
  }

  async revoke(code: string): Promise<void> {
    this.line.error = '';
    try {
      await this.api.revokeInvite(this.serverId, code);
      this.invites = this.invites.filter((invite) => invite.code !== code);
    } catch (error) {
      this.line.error = failureText(error, 'Failed to revoke invite');
    }
  }
}

export interface BansApi {
  listBans(serverId: string): Promise<Ban[]>;
  liftBan(serverId: string, userId: string): Promise<unknown>;
}

export class BansTabState {
  bans = $state.raw<Ban[]>([]);

  constructor(
    private readonly api: BansApi,
    private readonly serverId: string,
    private readonly line: ErrorLine,
  ) {}

  async load(): Promise<void> {
    try {
      this.bans = await this.api.listBans(this.serverId);
    } catch (error) {
      this.line.error = failureText(error, 'Failed to load bans');
    }
  }

  async lift(userId: string): Promise<void> {
    this.line.error = '';
    try {
      await this.api.liftBan(this.serverId, userId);
      this.bans = this.bans.filter((ban) => ban.user_id !== userId);
    } catch (error) {
      this.line.error = failureText(error, 'Failed to lift ban');
    }
  }
}

export interface AuditLogApi {
  readAuditLog(serverId: string, params: { before?: string; limit?: number }, fallback: string): Promise<AuditEntry[]>;
}

export class AuditLogTabState {
  entries = $state.raw<AuditEntry[]>([]);
  loading = $state(false);
  moreAvailable = $state(false);

  constructor(
    private readonly api: AuditLogApi,
    private readonly serverId: string,
    private readonly line: ErrorLine,
  ) {}

  async load(): Promise<void> {
    this.line.error = '';
    this.loading = true;
    try {
      const page = await this.api.readAuditLog(
        this.serverId,
        { limit: AUDIT_PAGE_SIZE },
        'Failed to load the audit log',
      );
      this.entries = page;
      this.moreAvailable = page.length === AUDIT_PAGE_SIZE;
    } catch (error) {
      this.line.error = failureText(error, 'Failed to load the audit log');
    } finally {
      this.loading = false;
    }
  }

  async loadMore(): Promise<void> {
    const last = this.entries[this.entries.length - 1];
    if (!last || this.loading) return;
    this.loading = true;
    try {
      const page = await this.api.readAuditLog(
        this.serverId,
        { before: last.id, limit: AUDIT_PAGE_SIZE },
        'Failed to load more of the audit log',
      );
      this.entries = [...this.entries, ...page];
      this.moreAvailable = page.length === AUDIT_PAGE_SIZE;
    } catch (error) {
      this.line.error = failureText(error, 'Failed to load more of the audit log');
    } finally {
      this.loading = false;
    }
  }
}

export interface UsageApi {
  readUsage(serverId: string): Promise<Usage>;
}

export class UsageTabState {
  usage = $state.raw<Usage | null>(null);
  loading = $state(false);
  error = $state('');

  constructor(
    private readonly api: UsageApi,
    private readonly serverId: string,
  ) {}

  async load(): Promise<void> {
    this.error = '';
    this.loading = true;
    try {
      this.usage = await this.api.readUsage(this.serverId);
    } catch (error) {
      this.error = failureText(error, 'Failed to load usage');
    } finally {
      this.loading = false;
    }
  }
}
