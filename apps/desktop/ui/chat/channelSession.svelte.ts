// The channel chat view's state: the shared timeline session with what only channels have (pinned
// list, search, selection, slowmode, members and role, the per-message actions). Its dependencies
// are passed in; it answers outcomes and pending confirmations, and the view shows every dialog.
// Plain Maps and Sets here are bookkeeping or are replaced whole on change, never observed in place.
/* eslint-disable svelte/prefer-svelte-reactivity */
import { untrack } from 'svelte';
import { SvelteMap } from 'svelte/reactivity';
import { ATTACHMENT_KEY_RECORD_SUFFIX } from '../crypto/constants';
import type { DeviceListEntry } from '../crypto/device-lists';
import { DECRYPTING_TEXT, SENT_BEFORE_THIS_DEVICE_TEXT, UNDECRYPTABLE_TEXT } from '../crypto/display';
import { canModerateMessages, standingOf, type RoleSummary } from '../servers/permissions';
import { CacheWriteBack, isCacheableText } from './cacheWriteBack';
import { CACHE_ROW_LIMIT, HIGHLIGHT_MS, SEARCH_WAIT_CHECKS, SEARCH_WAIT_STEP_MS } from './constants';
import type { CommonDeps } from './liveDeps';
import { MemberDeviceDirectory } from './memberDevices';
import { mentionedUserIds } from './mentions';
import type { ChannelCacheInput, CachedChannelMessage } from './messageCache';
import type * as messageApi from './messageApi';
import { createPreparer } from './prepare';
import { sendWithDeviceRetry, type SendOutcome } from './sending';
import { slowmodeWaitSeconds } from './slowmode';
import { applyMessageUpdate, patchMessage, reactionToggle, removeById } from './timeline';
import { TimelineSession } from './timelineSession.svelte';
import { displayName, type ChatMember, type PreparedMessage } from './types';
import type { ChannelMessage } from '../core/records';

type MessageApi = typeof messageApi;

export interface ChannelRequests extends Pick<
  MessageApi,
  | 'listMessages'
  | 'listPinned'
  | 'sendChannelMessage'
  | 'editMessage'
  | 'deleteMessage'
  | 'hideMessage'
  | 'unhideMessage'
  | 'lockMessage'
  | 'unlockMessage'
  | 'pinMessage'
  | 'unpinMessage'
  | 'setPinVisibility'
  | 'addReaction'
  | 'removeReaction'
> {
  fetchChannelMemberDevices(channelId: string): Promise<DeviceListEntry[]>;
  listMembers(serverId: string): Promise<ChatMember[]>;
  fetchMyRole(serverId: string): Promise<RoleSummary>;
}

export interface ChannelCache {
  readChannelCache(channelId: string): Promise<CachedChannelMessage[]>;
  replaceChannelCache(channelId: string, rows: readonly ChannelCacheInput[]): Promise<void>;
  deleteChannelCacheRow(messageId: string): Promise<void>;
}

export interface ChannelDeps extends CommonDeps {
  requests: ChannelRequests;
  cache: ChannelCache;
  /** Removes a text (or attachment key) from the decrypted-message store. */
  forgetDecrypted(recordId: string): Promise<void>;
}

/** The result of a per-message action; a failure carries the text for the alert box. */
export type ActionOutcome = { kind: 'done' } | { kind: 'failed'; message: string } | { kind: 'not-yet-decrypted' };

function fromCache(record: CachedChannelMessage): ChannelMessage {
  return { ...record, is_locked: false, is_encrypted: false, from_cache: true };
}

function failureMessage(error: unknown): string {
  return error instanceof Error && error.message ? error.message : 'Something went wrong';
}

export class ChannelSession extends TimelineSession<ChannelMessage> {
  #channelId = $state('');
  #serverId = $state('');
  #currentUserId = $state('');

  #pinned = $state.raw<ChannelMessage[] | null>(null);
  #pinnedOnly = $state(false);
  #memberDevices = $state.raw<DeviceListEntry[]>([]);
  #members = $state.raw<ChatMember[]>([]);
  #ownRole = $state('member');
  /** Remaining slowmode seconds per channel: the server limits each channel separately. */
  readonly #slowmode = new SvelteMap<string, number>();

  #searchOpen = $state(false);
  #searchText = $state('');
  #searchReadyChannel = $state<string | null>(null);
  #searchLoading = $state(false);

  #selectionMode = $state(false);
  #selectedIds = $state.raw<ReadonlySet<string>>(new Set());
  #highlightedId = $state<string | null>(null);

  #pendingDelete = $state.raw<PreparedMessage | null>(null);
  #pendingReveal = $state.raw<PreparedMessage | null>(null);
  #pendingUnpin = $state.raw<{ message: PreparedMessage; warning: string | null } | null>(null);

  #serverSeq = 0;
  #slowmodeTimer: unknown;
  #highlightTimer: unknown;
  readonly #preparer = createPreparer();
  readonly #cacheWriter: CacheWriteBack<ChannelCacheInput>;
  readonly #directory: MemberDeviceDirectory;

  constructor(private readonly deps: ChannelDeps) {
    super(deps, {
      kind: 'channel',
      scope: 'channel',
      source: {
        readCache: async (channelId) => (await deps.cache.readChannelCache(channelId)).map(fromCache),
        fetchPage: (channelId, options) => deps.requests.listMessages(channelId, options),
      },
      loadFailureLog: 'Failed to load channel messages:',
      catchUpFailureLog: 'Failed to catch up on channel messages:',
    });
    this.#cacheWriter = new CacheWriteBack((channelId, rows) => deps.cache.replaceChannelCache(channelId, rows));
    this.#directory = new MemberDeviceDirectory(
      (channelId) => deps.requests.fetchChannelMemberDevices(channelId),
      (devices) => {
        this.#memberDevices = [...devices];
        this.devicesChanged(devices);
      },
    );

    $effect(() => {
      if (this.#pinned && this.#pinned.length === 0) untrack(() => (this.#pinnedOnly = false));
    });
    $effect(() => {
      if (this.#searchText.trim() && this.#searchReadyChannel !== this.#channelId && !this.#searchLoading) {
        untrack(() => void this.prepareSearch());
      }
    });
  }

  protected currentDevices(): readonly DeviceListEntry[] {
    return this.#memberDevices;
  }

  protected findSender(senderPublicKey: string): Promise<DeviceListEntry | null> {
    return this.#directory.findSender(senderPublicKey);
  }

  protected resyncOthers(): void {
    void this.loadPinned();
    void this.#directory.refreshQuietly();
    this.loadMembers();
    this.loadRole();
  }

  protected decryptionRecords(): readonly ChannelMessage[] {
    return [...this.history.records, ...(this.#pinned ?? [])];
  }

  protected cacheWrite(): (() => void) | null {
    const prepared = this.preparedTimeline;
    if (prepared.length === 0) return null;
    return () => this.writeCache(this.#channelId, prepared);
  }

  // ---- read-only views ---------------------------------------------------------------------

  get channelId(): string {
    return this.#channelId;
  }
  get currentUserId(): string {
    return this.#currentUserId;
  }
  get timeline(): readonly ChannelMessage[] {
    return this.history.records;
  }
  get loading(): boolean {
    return this.history.loading;
  }
  get hasMore(): boolean {
    return this.history.hasMore;
  }
  get loadingOlder(): boolean {
    return this.history.loadingOlder;
  }
  get pinned(): readonly ChannelMessage[] | null {
    return this.#pinned;
  }
  get pinnedOnly(): boolean {
    return this.#pinnedOnly;
  }
  get memberDevices(): readonly DeviceListEntry[] {
    return this.#memberDevices;
  }
  get members(): readonly ChatMember[] {
    return this.#members;
  }
  get ownRole(): string {
    return this.#ownRole;
  }
  get searchOpen(): boolean {
    return this.#searchOpen;
  }
  get searchText(): string {
    return this.#searchText;
  }
  set searchText(text: string) {
    this.#searchText = text;
  }
  get searchReadyChannel(): string | null {
    return this.#searchReadyChannel;
  }
  get searchLoading(): boolean {
    return this.#searchLoading;
  }
  get selectionMode(): boolean {
    return this.#selectionMode;
  }
  get selectedIds(): ReadonlySet<string> {
    return this.#selectedIds;
  }
  get highlightedId(): string | null {
    return this.#highlightedId;
  }
  get pendingDelete(): PreparedMessage | null {
    return this.#pendingDelete;
  }
  get pendingReveal(): PreparedMessage | null {
    return this.#pendingReveal;
  }
  get pendingUnpin(): { message: PreparedMessage; warning: string | null } | null {
    return this.#pendingUnpin;
  }
  readonly canSend = $derived(!!this.sendKeys());
  readonly canModerate = $derived(canModerateMessages(this.#ownRole));
  readonly preparedTimeline = $derived(this.prepareAll(this.timeline));
  readonly preparedPinned = $derived(this.#pinned ? this.prepareAll(this.#pinned) : []);
  readonly shownList = $derived(this.#pinnedOnly ? this.preparedPinned : this.preparedTimeline);
  readonly pinnedCount = $derived(this.#pinned?.length ?? 0);
  readonly memberNames = $derived(new Map(this.#members.map((member) => [member.id, member.username])));
  readonly typingNames = $derived(
    this.typingIds.map((id) => this.memberNames.get(id)).filter((name): name is string => name !== undefined),
  );
  readonly slowmodeRemaining = $derived(this.#slowmode.get(this.#channelId) ?? 0);
  readonly searchResults = $derived.by(() => {
    const query = this.#searchText.trim().toLowerCase();
    if (!query || this.#searchReadyChannel !== this.#channelId) return [];
    return this.preparedTimeline.filter((message) => message.content.toLowerCase().includes(query));
  });

  // ---- lifecycle ---------------------------------------------------------------------------

  /** Subscribes to the gateway and the device identity; `stop` undoes it. */
  start(): void {
    this.startWith({
      new_message: (record: ChannelMessage) => this.onNewMessage(record),
      message_updated: (payload: Partial<ChannelMessage> & { id: string }) => this.onMessageUpdated(payload),
      message_deleted: (payload: { message_id: string }) => this.onMessageDeleted(payload.message_id),
      typing: (payload: { channel_id?: string; user_id?: string }) => {
        if (payload.channel_id === this.#channelId && payload.user_id && payload.user_id !== this.#currentUserId) {
          this.typing.touch(payload.user_id);
        }
      },
      member_updated: (payload: { server_id?: string; user_id?: string }) => {
        if (payload.server_id === this.#serverId && payload.user_id === this.#currentUserId) this.loadRole();
      },
      // Someone who joins after the view opened can be mentioned and named as typing at once, and
      // their devices are sent to (and read) from then on.
      member_joined: (payload: { server_id?: string }) => {
        if (payload.server_id !== this.#serverId) return;
        this.loadMembers();
        void this.#directory.refreshQuietly();
      },
      member_left: (payload: { server_id?: string }) => {
        if (payload.server_id === this.#serverId) void this.#directory.refreshQuietly();
      },
    });
  }

  stop(): void {
    super.stop();
    this.deps.clock.clearInterval(this.#slowmodeTimer);
    this.deps.clock.clearTimeout(this.#highlightTimer);
  }

  setCurrentUser(userId: string): void {
    this.#currentUserId = userId;
  }

  // ---- opening a channel -------------------------------------------------------------------

  /** Opens a channel: history, member devices, pinned list; per-channel UI state follows. */
  openChannel(channelId: string): void {
    this.#channelId = channelId;
    this.openScope(channelId);
    this.#selectionMode = false;
    this.#selectedIds = new Set();
    this.#highlightedId = null;
    this.#pinnedOnly = false;
    this.#pinned = null;
    this.#searchOpen = false;
    this.#searchText = '';
    this.#searchReadyChannel = null;
    this.#searchLoading = false;

    void this.loadHistory();
    void this.#directory.open(channelId);
    void this.loadPinned();
  }

  async loadPinned(): Promise<void> {
    const current = this.history.ticket();
    try {
      const list = await this.deps.requests.listPinned(this.#channelId);
      if (current()) this.#pinned = list;
    } catch (error) {
      console.warn('Failed to load pinned messages:', error);
      if (current()) this.#pinned = null;
    }
  }

  /** Members (mentions, typing names) and the own role, for a server. */
  openServer(serverId: string): void {
    this.#serverId = serverId;
    this.#serverSeq += 1;
    this.loadMembers();
    this.loadRole();
  }

  private loadMembers(): void {
    const seq = this.#serverSeq;
    this.deps.requests.listMembers(this.#serverId).then(
      (members) => {
        if (seq === this.#serverSeq) this.#members = members;
      },
      (error: unknown) => console.warn('Failed to load server members:', error),
    );
  }

  private loadRole(): void {
    const seq = this.#serverSeq;
    void this.deps.requests.fetchMyRole(this.#serverId).then((summary) => {
      const role = standingOf(summary).role;
      if (seq === this.#serverSeq && role) this.#ownRole = role;
    });
  }

  /** Fetches the page before the oldest message; true when it added anything. */
  loadOlder(): Promise<boolean> {
    if (this.#pinnedOnly) return Promise.resolve(false);
    return this.history.loadOlder(this.deviceId);
  }

  togglePinnedOnly(): void {
    this.#pinnedOnly = !this.#pinnedOnly;
  }

  // ---- display -----------------------------------------------------------------------------

  private prepareAll(records: readonly ChannelMessage[]): PreparedMessage[] {
    const keys = { deviceId: this.deviceId, privateKey: this.privateKey };
    const { textStates, attachmentStates } = this.decryption;
    return records.map((record) =>
      this.#preparer.prepare(record, textStates.get(record.id), attachmentStates.get(record.id), keys),
    );
  }

  private writeCache(channelId: string, prepared: readonly PreparedMessage[]): void {
    // Only the newest rows are kept: a long history is not copied whole for every change.
    const rows: ChannelCacheInput[] = prepared
      .filter((message) => isCacheableText(message.content))
      .slice(-CACHE_ROW_LIMIT)
      .map((message) => ({
        id: message.id,
        channel_id: channelId,
        user_id: message.user_id,
        username: message.username,
        nickname: message.nickname ?? null,
        avatar_url: message.avatar_url ?? null,
        patron_tier: message.patron_tier ?? null,
        content: message.content,
        created_at: message.created_at,
        is_edited: !!message.is_edited,
        updated_at: message.updated_at ?? null,
      }));
    this.#cacheWriter.write(channelId, rows);
  }

  // ---- live events -------------------------------------------------------------------------

  private onNewMessage(record: ChannelMessage): void {
    if (!record || record.channel_id !== this.#channelId) return;
    this.typing.remove(record.user_id);
    // A record already shown (delivered twice) is not announced twice.
    if (!this.history.receive(record)) return;
    if (record.user_id === this.#currentUserId) return;
    if (!record.is_encrypted && typeof record.content === 'string') {
      this.announcer.now(displayName(record), record.content);
    } else if (record.is_encrypted) {
      this.announcer.afterDecryption(record.id, displayName(record));
    }
  }

  private onMessageUpdated(payload: Partial<ChannelMessage> & { id: string }): void {
    if (!payload?.id) return;
    const next = applyMessageUpdate({ timeline: [...this.history.records], pinned: this.#pinned }, payload);
    this.history.update(() => next.timeline);
    this.#pinned = next.pinned;
    if (next.reloadPinned) void this.loadPinned();
  }

  private onMessageDeleted(messageId: string): void {
    this.removeEverywhere(messageId);
    void this.deps.cache.deleteChannelCacheRow(messageId);
  }

  private removeEverywhere(messageId: string): void {
    this.history.remove(messageId);
    if (this.#pinned) this.#pinned = removeById(this.#pinned, messageId);
  }

  // ---- composing and sending ---------------------------------------------------------------

  composerInput(): void {
    this.composer.announceTyping();
  }

  /** Takes a chosen file unless it is over the limit; answers whether it was taken. */
  attach(file: File): boolean {
    return this.composer.attach(file);
  }

  async send(): Promise<SendOutcome> {
    const keys = this.sendKeys();
    if (this.slowmodeRemaining > 0 || !keys) return { kind: 'skipped' };
    const channelId = this.#channelId;
    const outcome = await this.composer.submit(async (text, file) => {
      const input = {
        channelId,
        text,
        file,
        ownDeviceId: keys.deviceId,
        mentionedUserIds: mentionedUserIds(text, this.#members),
      };
      const record = await sendWithDeviceRetry(
        (devices) => this.afterSendersRead(devices, () => this.deps.requests.sendChannelMessage({ ...input, devices })),
        [...this.#memberDevices],
        async () =>
          this.#channelId === channelId
            ? [...(await this.#directory.refresh())]
            : this.deps.requests.fetchChannelMemberDevices(channelId),
      );
      if (this.#channelId === channelId) this.history.addOwn(record);
    }, 'Failed to send message:');
    if (outcome.kind === 'slowmode') this.startSlowmode(channelId, outcome.retryAfterSeconds);
    if (outcome.kind === 'encryption') this.setEncryptionError(outcome.text);
    return outcome;
  }

  startSlowmode(channelId: string, retryAfterSeconds: number | null): void {
    const { clock } = this.deps;
    this.#slowmode.set(channelId, slowmodeWaitSeconds(retryAfterSeconds));
    if (this.#slowmodeTimer !== undefined) return;
    this.#slowmodeTimer = clock.setInterval(() => {
      for (const [id, seconds] of this.#slowmode) {
        if (seconds <= 1) this.#slowmode.delete(id);
        else this.#slowmode.set(id, seconds - 1);
      }
      if (this.#slowmode.size === 0) {
        clock.clearInterval(this.#slowmodeTimer);
        this.#slowmodeTimer = undefined;
      }
    }, 1000);
  }

  // ---- search, selection, highlight --------------------------------------------------------

  toggleSearch(): void {
    this.#searchOpen = !this.#searchOpen;
    if (!this.#searchOpen) this.#searchText = '';
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.deps.clock.setTimeout(resolve, ms));
  }

  private async prepareSearch(): Promise<void> {
    const current = this.history.ticket();
    const channelId = this.#channelId;
    this.#searchLoading = true;
    try {
      // A page the reader asked for first finishes before the whole history is fetched.
      while (this.history.loading || this.history.loadingOlder) {
        await this.sleep(SEARCH_WAIT_STEP_MS);
        if (!current()) return;
      }
      // The whole history in one go; each page is decrypted and prepared while the next one is on
      // its way, so little is left to do once the last one is in.
      const keys = { deviceId: this.deviceId, privateKey: this.privateKey };
      while (this.history.hasMore && !this.#pinnedOnly) {
        const added = await this.history.loadOlder(this.deviceId, {
          untilBeginning: true,
          onPage: (page) => {
            this.decryption.schedule(page, keys);
            void this.prepareAll(page);
          },
        });
        if (!current()) return;
        if (!added) break;
      }
      for (
        let check = 0;
        check < SEARCH_WAIT_CHECKS && !this.decryption.settled(this.history.records, this.deviceId);
        check += 1
      ) {
        await this.sleep(SEARCH_WAIT_STEP_MS);
        if (!current()) return;
      }
      this.#searchReadyChannel = channelId;
    } finally {
      if (current()) this.#searchLoading = false;
    }
  }

  jumpTo(messageId: string): void {
    const { clock } = this.deps;
    this.#searchOpen = false;
    this.#searchText = '';
    this.#highlightedId = messageId;
    this.scroller?.toMessage(messageId);
    clock.clearTimeout(this.#highlightTimer);
    this.#highlightTimer = clock.setTimeout(() => {
      if (this.#highlightedId === messageId) this.#highlightedId = null;
    }, HIGHLIGHT_MS);
  }

  toggleSelectionMode(): void {
    this.#selectionMode = !this.#selectionMode;
    this.#selectedIds = new Set();
  }

  toggleSelected(messageId: string): void {
    const next = new Set(this.#selectedIds);
    if (!next.delete(messageId)) next.add(messageId);
    this.#selectedIds = next;
  }

  /** Deletes the selected messages (the view has confirmed); answers the failure messages. */
  async deleteSelected(): Promise<string[]> {
    const ids = [...this.#selectedIds];
    const failures: string[] = [];
    for (const id of ids) {
      try {
        await this.deps.requests.deleteMessage(id);
        // Only a message that is really gone loses its local decrypted copy.
        await this.forgetLocally(id);
      } catch (error) {
        failures.push(failureMessage(error));
      }
    }
    this.#selectedIds = new Set();
    this.#selectionMode = false;
    void this.loadHistory();
    return failures;
  }

  private async forgetLocally(messageId: string): Promise<void> {
    await this.deps.forgetDecrypted(messageId);
    await this.deps.forgetDecrypted(messageId + ATTACHMENT_KEY_RECORD_SUFFIX);
    await this.deps.cache.deleteChannelCacheRow(messageId);
  }

  // ---- per-message actions -----------------------------------------------------------------

  /** Runs an action; a failure changes nothing and comes back with the text to show. */
  private async guard(action: () => Promise<ActionOutcome | void>): Promise<ActionOutcome> {
    try {
      return (await action()) ?? { kind: 'done' };
    } catch (error) {
      return { kind: 'failed', message: failureMessage(error) };
    }
  }

  private patch(id: string, fields: Partial<ChannelMessage>): void {
    const next = patchMessage({ timeline: [...this.history.records], pinned: this.#pinned }, id, fields);
    this.history.update(() => next.timeline);
    this.#pinned = next.pinned;
  }

  edit = (message: PreparedMessage, content: string) =>
    this.guard(async () => {
      await this.deps.requests.editMessage(message.id, content);
      this.patch(message.id, { content, is_edited: true });
    });

  toggleReaction = (messageId: string, emoji: string) =>
    this.guard(async () => {
      const { requests } = this.deps;
      const message = this.preparedTimeline.find((candidate) => candidate.id === messageId);
      if (!message) return;
      const reactions =
        reactionToggle(message, emoji, this.#currentUserId) === 'remove'
          ? await requests.removeReaction(messageId, emoji)
          : await requests.addReaction(messageId, emoji);
      this.patch(messageId, { reactions });
    });

  hide = (message: PreparedMessage) =>
    this.guard(async () => {
      await this.deps.requests.hideMessage(message.id);
      this.patch(message.id, { is_hidden: true });
    });

  unhide = (message: PreparedMessage) =>
    this.guard(async () => {
      await this.deps.requests.unhideMessage(message.id);
      this.patch(message.id, { is_hidden: false });
    });

  lock = (message: PreparedMessage) =>
    this.guard(async () => {
      if (message.is_locked) await this.deps.requests.unlockMessage(message.id);
      else await this.deps.requests.lockMessage(message.id);
      this.patch(message.id, { is_locked: !message.is_locked });
    });

  pin = (message: PreparedMessage) =>
    this.guard(async () => {
      const { requests } = this.deps;
      if (!message.is_pinned) {
        await requests.pinMessage(message.id);
        this.patch(message.id, { is_pinned: true });
        if (this.#pinned && !this.#pinned.some((record) => record.id === message.id)) void this.loadPinned();
        return;
      }
      const answer = await requests.unpinMessage(message.id);
      if (answer.requires_confirmation) this.#pendingUnpin = { message, warning: answer.warning ?? null };
      else this.patch(message.id, { is_pinned: false });
    });

  confirmUnpin = (): Promise<ActionOutcome> => {
    const pending = this.#pendingUnpin;
    this.#pendingUnpin = null;
    if (!pending) return Promise.resolve({ kind: 'done' });
    return this.guard(async () => {
      const answer = await this.deps.requests.unpinMessage(pending.message.id, true);
      if (answer.deleted) {
        this.removeEverywhere(pending.message.id);
        await this.forgetLocally(pending.message.id);
      } else {
        this.patch(pending.message.id, { is_pinned: false });
      }
    });
  };

  cancelUnpin = () => (this.#pendingUnpin = null);

  pinVisibility = (message: PreparedMessage) =>
    this.guard(async () => {
      if (message.pin_plaintext_content) {
        await this.deps.requests.setPinVisibility(message.id, null);
        this.patch(message.id, { pin_plaintext_content: null });
      } else {
        this.#pendingReveal = message;
      }
    });

  confirmReveal = (): Promise<ActionOutcome> => {
    const message = this.#pendingReveal;
    this.#pendingReveal = null;
    if (!message) return Promise.resolve({ kind: 'done' });
    return this.guard(async () => {
      const shown =
        this.preparedTimeline.find((candidate) => candidate.id === message.id) ??
        this.preparedPinned.find((candidate) => candidate.id === message.id);
      const text = shown?.content;
      if (!text || [UNDECRYPTABLE_TEXT, SENT_BEFORE_THIS_DEVICE_TEXT, DECRYPTING_TEXT].includes(text)) {
        return { kind: 'not-yet-decrypted' };
      }
      await this.deps.requests.setPinVisibility(message.id, text);
      this.patch(message.id, { pin_plaintext_content: text });
    });
  };

  cancelReveal = () => (this.#pendingReveal = null);

  requestDelete = (message: PreparedMessage) => {
    this.#pendingDelete = message;
  };

  confirmDelete = (): Promise<ActionOutcome> => {
    const message = this.#pendingDelete;
    this.#pendingDelete = null;
    if (!message) return Promise.resolve({ kind: 'done' });
    return this.guard(async () => {
      await this.deps.requests.deleteMessage(message.id);
      await this.forgetLocally(message.id);
      this.removeEverywhere(message.id);
    });
  };

  cancelDelete = () => (this.#pendingDelete = null);
}
