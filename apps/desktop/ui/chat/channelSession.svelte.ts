// The state and behaviour behind the channel chat view: history (cache first, then the server),
// older pages, live gateway events, decryption scheduling, sending with slowmode and device-set
// retries, typing, search over the whole history, selection, notifications, cache write-back, and
// the per-message actions. The view draws it; every asynchronous answer is dropped when the view
// has moved on to another channel meanwhile.
// Plain Maps and Sets here are bookkeeping or are replaced whole on change, never observed in place.
/* eslint-disable svelte/prefer-svelte-reactivity */
import { untrack } from 'svelte';
import { SvelteMap } from 'svelte/reactivity';
import { API_BASE_PATH, authFetch, endSession, getServerUrl, readJsonTolerant, SESSION_EXPIRED_REASON } from '../core/api';
import { gateway } from '../core/gateway';
import { ATTACHMENT_KEY_RECORD_SUFFIX } from '../crypto/constants';
import { fetchChannelMemberDevices, type DeviceListEntry } from '../crypto/device-lists';
import {
  decryptAttachment,
  decryptRatchetText,
  findOwnEntry,
  needsAttachmentDecryption,
  needsRatchetDecryption,
  PLACEHOLDER_TEXTS,
  SENT_BEFORE_THIS_DEVICE_TEXT,
  UNDECRYPTABLE_TEXT,
  DECRYPTING_TEXT,
  type AttachmentState,
  type TextState,
} from '../crypto/display';
import { isDeviceSetMismatch } from '../crypto/envelopes';
import { describeEncryptionUnavailable } from '../crypto/errors';
import { deleteDecrypted } from '../crypto/message-store';
import { e2eDeviceIdentity, whenEncryptionReady } from '../crypto/readiness';
import { SenderWaits, type ReleasedWaits } from '../crypto/sender-waits';
import { showMessageNotification } from '../host/notifications';
import { canModerateMessages, fetchMyRole, standingOf } from '../servers/permissions';
import {
  ATTACHMENT_LIMIT_BYTES,
  ATTACHMENT_LIMIT_MB,
  HIGHLIGHT_MS,
  PAGE_SIZE,
  SEARCH_WAIT_CHECKS,
  SEARCH_WAIT_STEP_MS,
} from './constants';
import { MemberDeviceDirectory } from './memberDevices';
import { mentionedUserIds } from './mentions';
import { deleteChannelCacheRow, readChannelCache, replaceChannelCache, type ChannelCacheInput } from './messageCache';
import * as api from './messageApi';
import { createPreparer } from './prepare';
import { slowmodeWaitSeconds } from './slowmode';
import {
  appendUnique,
  applyMessageUpdate,
  mergeNewestPage,
  patchMessage,
  prependOlder,
  reactionToggle,
  removeById,
} from './timeline';
import { takeTypingTurn, TypingTracker } from './typing';
import { displayName, type ChannelMessage, type ChatMember, type PreparedMessage } from './types';

/** What the view does with the timeline's scroll position on the session's behalf. */
export interface Scroller {
  /** Scrolls to the end after the next redraw (and again a little later while still there). */
  toEnd(): void;
  nearBottom(): boolean;
  /** Applies a change that adds content above, keeping the visible messages where they are. */
  keepPosition(apply: () => void): Promise<void>;
  /** Brings a message to the middle of the timeline. */
  toMessage(id: string): void;
}

interface Draft {
  text: string;
  file: File | null;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function fromCache(record: ChannelCacheInput & { channel_id: string }): ChannelMessage {
  return { ...record, is_locked: false, is_encrypted: false, from_cache: true };
}

export class ChannelSession {
  channelId = $state('');
  serverId = $state('');
  currentUserId = $state('');

  timeline = $state.raw<ChannelMessage[]>([]);
  loading = $state(true);
  hasMore = $state(false);
  loadingOlder = $state(false);
  pinned = $state.raw<ChannelMessage[] | null>(null);
  pinnedOnly = $state(false);
  encryptionError = $state<string | null>(null);
  privateKey = $state<string | null>(null);
  deviceId = $state<string | null>(null);
  memberDevices = $state.raw<DeviceListEntry[]>([]);
  members = $state.raw<ChatMember[]>([]);
  ownRole = $state('member');
  readonly textStates = new SvelteMap<string, TextState>();
  readonly attachmentStates = new SvelteMap<string, AttachmentState>();

  composerText = $state('');
  attachedFile = $state.raw<File | null>(null);
  sending = $state(false);
  /** Remaining slowmode seconds per channel: the server limits each channel separately. */
  readonly slowmode = new SvelteMap<string, number>();

  searchOpen = $state(false);
  searchText = $state('');
  searchReadyChannel = $state<string | null>(null);
  searchLoading = $state(false);

  selectionMode = $state(false);
  selectedIds = $state.raw<ReadonlySet<string>>(new Set());
  highlightedId = $state<string | null>(null);
  typingIds = $state.raw<string[]>([]);

  pendingDelete = $state.raw<PreparedMessage | null>(null);
  pendingReveal = $state.raw<PreparedMessage | null>(null);
  pendingUnpin = $state.raw<{ message: PreparedMessage; warning: string | null } | null>(null);

  scroller: Scroller | null = null;

  /** Bumped whenever another channel opens: answers for an older number are dropped. */
  private openSeq = 0;
  /** Bumped by every history load: only the latest one's answer counts. */
  private historyRun = 0;
  /** The encryption error a failed history load showed, which a later successful load withdraws. */
  private historyError: string | null = null;
  private serverSeq = 0;
  private readonly drafts = new Map<string, Draft>();
  private readonly pendingNotifications = new Set<string>();
  private readonly objectUrls: string[] = [];
  private readonly preparer = createPreparer();
  private readonly typing = new TypingTracker((ids) => (this.typingIds = ids));
  private slowmodeTimer: ReturnType<typeof setInterval> | undefined;
  private highlightTimer: ReturnType<typeof setTimeout> | undefined;
  private seenDeviceId: string | null = null;
  private cacheWrites: Promise<void> = Promise.resolve();
  private readonly lastCached = new Map<string, string>();
  private readonly cleanups: (() => void)[] = [];
  private readonly senderWaits = new SenderWaits();
  private readonly memberDirectory = new MemberDeviceDirectory(fetchChannelMemberDevices, (devices) =>
    this.memberDevicesChanged(devices),
  );

  readonly canSend = $derived(!this.encryptionError && !!this.privateKey && !!this.deviceId);
  readonly canModerate = $derived(canModerateMessages(this.ownRole));
  readonly preparedTimeline = $derived(this.prepareAll(this.timeline));
  readonly preparedPinned = $derived(this.pinned ? this.prepareAll(this.pinned) : []);
  readonly shownList = $derived(this.pinnedOnly ? this.preparedPinned : this.preparedTimeline);
  readonly pinnedCount = $derived(this.pinned?.length ?? 0);
  readonly memberNames = $derived(new Map(this.members.map((member) => [member.id, member.username])));
  readonly typingNames = $derived(
    this.typingIds.map((id) => this.memberNames.get(id)).filter((name): name is string => name !== undefined),
  );
  readonly slowmodeRemaining = $derived(this.slowmode.get(this.channelId) ?? 0);
  readonly searchResults = $derived.by(() => {
    const query = this.searchText.trim().toLowerCase();
    if (!query || this.searchReadyChannel !== this.channelId) return [];
    return this.preparedTimeline.filter((message) => message.content.toLowerCase().includes(query));
  });

  constructor() {
    $effect(() => {
      const records = [...this.timeline, ...(this.pinned ?? [])];
      const keys = { deviceId: this.deviceId, privateKey: this.privateKey, devices: this.memberDevices };
      untrack(() => this.scheduleDecryptions(records, keys.deviceId, keys.privateKey, keys.devices));
    });
    $effect(() => {
      const prepared = this.preparedTimeline;
      if (this.loading || prepared.length === 0 || !this.deviceId) return;
      if (!this.ratchetTextsDone(this.timeline)) return;
      const channelId = untrack(() => this.channelId);
      untrack(() => this.writeCache(channelId, prepared));
    });
    $effect(() => {
      if (this.pinned && this.pinned.length === 0) untrack(() => (this.pinnedOnly = false));
    });
    $effect(() => {
      if (this.searchText.trim() && this.searchReadyChannel !== this.channelId && !this.searchLoading) {
        untrack(() => void this.prepareSearch());
      }
    });
  }

  /** Subscribes to the gateway and the device identity; returns nothing, `stop` undoes it. */
  start(): void {
    const handlers: Record<string, (payload: never) => void> = {
      new_message: (record: ChannelMessage) => this.onNewMessage(record),
      message_updated: (payload: Partial<ChannelMessage> & { id: string }) => this.onMessageUpdated(payload),
      message_deleted: (payload: { message_id: string }) => this.onMessageDeleted(payload.message_id),
      typing: (payload: { channel_id?: string; user_id?: string }) => {
        if (payload.channel_id === this.channelId && payload.user_id && payload.user_id !== this.currentUserId) {
          this.typing.touch(payload.user_id);
        }
      },
      member_updated: (payload: { server_id?: string; user_id?: string }) => {
        if (payload.server_id === this.serverId && payload.user_id === this.currentUserId) this.loadRole();
      },
      // Someone who joins after the view opened can be mentioned and named as typing at once, and
      // their devices are sent to (and read) from then on.
      member_joined: (payload: { server_id?: string }) => {
        if (payload.server_id !== this.serverId) return;
        this.loadMembers();
        void this.memberDirectory.refreshQuietly();
      },
      member_left: (payload: { server_id?: string }) => {
        if (payload.server_id === this.serverId) void this.memberDirectory.refreshQuietly();
      },
    };
    for (const [event, handler] of Object.entries(handlers)) gateway.on(event, handler);
    this.cleanups.push(() => {
      for (const [event, handler] of Object.entries(handlers)) gateway.off(event, handler);
    });
    void gateway.connect();
    this.cleanups.push(gateway.onReconnect(() => this.resync()));

    whenEncryptionReady().then(
      (identity) => this.adoptIdentity(identity.deviceId, identity.privateKey),
      (error: unknown) => (this.encryptionError = describeEncryptionUnavailable(error)),
    );
    this.cleanups.push(
      e2eDeviceIdentity.subscribe((identity) => {
        if (identity) this.adoptIdentity(identity.deviceId, identity.privateKey);
      }),
    );
  }

  stop(): void {
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    this.typing.clear();
    for (const url of this.objectUrls.splice(0)) URL.revokeObjectURL(url);
    clearInterval(this.slowmodeTimer);
    clearTimeout(this.highlightTimer);
  }

  private adoptIdentity(deviceId: string, privateKey: string): void {
    const changed = this.seenDeviceId !== null && this.seenDeviceId !== deviceId;
    this.seenDeviceId = deviceId;
    this.deviceId = deviceId;
    this.privateKey = privateKey;
    if (changed) {
      this.senderWaits.release();
      this.textStates.clear();
      this.attachmentStates.clear();
      void this.loadHistory();
    }
  }

  // ---- opening a channel -------------------------------------------------------------------

  /** Opens `channelId`: history, member devices, pinned list; per-channel UI state follows. */
  openChannel(previousChannelId: string | null): void {
    const channelId = this.channelId;
    this.openSeq += 1;
    if (previousChannelId) this.drafts.set(previousChannelId, { text: this.composerText, file: this.attachedFile });
    const draft = this.drafts.get(channelId);
    this.drafts.delete(channelId);
    this.composerText = draft?.text ?? '';
    this.attachedFile = draft?.file ?? null;
    this.selectionMode = false;
    this.selectedIds = new Set();
    this.highlightedId = null;
    this.pendingNotifications.clear();
    this.timeline = [];
    this.memberDevices = [];
    this.loadingOlder = false;
    this.pinnedOnly = false;
    this.pinned = null;
    this.searchOpen = false;
    this.searchText = '';
    this.searchReadyChannel = null;
    this.searchLoading = false;
    this.typing.clear();
    // Messages whose sender was not listed get another attempt with this opening's list.
    this.forgetStates(this.senderWaits.release());

    void this.loadHistory();
    void this.memberDirectory.open(channelId);
    void this.loadPinned();
  }

  private isCurrent(seq: number): boolean {
    return seq === this.openSeq;
  }

  async loadHistory(): Promise<void> {
    const seq = this.openSeq;
    const run = ++this.historyRun;
    const current = () => this.isCurrent(seq) && run === this.historyRun;
    const channelId = this.channelId;
    this.loading = true;
    this.hasMore = false;
    try {
      const cached = await readChannelCache(channelId);
      if (!current()) return;
      if (cached.length > 0 && this.timeline.length === 0) {
        this.timeline = cached.map(fromCache);
        this.scroller?.toEnd();
      }
      const identity = await whenEncryptionReady();
      const page = await api.listMessages(channelId, { limit: PAGE_SIZE, deviceId: identity.deviceId });
      if (!current()) return;
      this.timeline = page;
      this.hasMore = page.length === PAGE_SIZE;
      this.loading = false;
      this.scroller?.toEnd();
    } catch (error) {
      if (!current()) return;
      console.warn('Failed to load channel messages:', error);
      if (!this.encryptionError) {
        this.encryptionError = describeEncryptionUnavailable(error);
        this.historyError = this.encryptionError;
      }
    } finally {
      if (current()) this.loading = false;
    }
  }

  /**
   * After the gateway was down, when events may have been missed: the newest page merged into
   * what is shown, and what the view relies on fetched again. A history load that failed, or that
   * was under way while the connection was lost, starts again.
   */
  resync(): void {
    if (!this.channelId) return;
    const failed = this.historyError !== null && this.encryptionError === this.historyError;
    this.historyError = null;
    if (failed) this.encryptionError = null;
    if (failed || this.loading) void this.loadHistory();
    else void this.loadNewest();
    void this.loadPinned();
    void this.memberDirectory.refreshQuietly();
    this.loadMembers();
    this.loadRole();
  }

  /** Keeps the reader where they are unless they were following the end. */
  private async loadNewest(): Promise<void> {
    const seq = this.openSeq;
    const known = new Set(this.timeline.map((record) => record.id));
    try {
      const page = await api.listMessages(this.channelId, { limit: PAGE_SIZE, deviceId: this.deviceId });
      if (!this.isCurrent(seq) || this.loading) return;
      const whole = page.length < PAGE_SIZE;
      const merged = mergeNewestPage(this.timeline, page, known, whole);
      const follow = this.scroller?.nearBottom() ?? true;
      this.timeline = merged.list;
      if (merged.replaced || whole) this.hasMore = !whole;
      if (follow || merged.replaced) this.scroller?.toEnd();
    } catch (error) {
      console.warn('Failed to catch up on channel messages:', error);
    }
  }

  /** A new list retries what waited for a sender it now names, at once, so a send can wait for it. */
  private memberDevicesChanged(devices: readonly DeviceListEntry[]): void {
    this.forgetStates(this.senderWaits.release(new Set(devices.map((device) => device.public_key))));
    this.memberDevices = [...devices];
    this.scheduleDecryptions([...this.timeline, ...(this.pinned ?? [])], this.deviceId, this.privateKey, this.memberDevices);
  }

  private forgetStates(released: ReleasedWaits): void {
    for (const id of released.texts) this.textStates.delete(id);
    for (const id of released.attachments) this.attachmentStates.delete(id);
  }

  async loadPinned(): Promise<void> {
    const seq = this.openSeq;
    try {
      const list = await api.listPinned(this.channelId);
      if (this.isCurrent(seq)) this.pinned = list;
    } catch (error) {
      console.warn('Failed to load pinned messages:', error);
      if (this.isCurrent(seq)) this.pinned = null;
    }
  }

  /** Members (mentions, typing names) and the own role, for the current server. */
  openServer(): void {
    this.serverSeq += 1;
    this.loadMembers();
    this.loadRole();
  }

  private loadMembers(): void {
    const seq = this.serverSeq;
    const serverId = this.serverId;
    void (async () => {
      try {
        const response = await authFetch(
          `${getServerUrl()}${API_BASE_PATH}/servers/${encodeURIComponent(serverId)}/members`,
        );
        if (response.status === 401) {
          endSession(SESSION_EXPIRED_REASON);
          return;
        }
        if (!response.ok) throw new Error('Failed to fetch members');
        const body = await readJsonTolerant(response);
        if (seq === this.serverSeq) this.members = Array.isArray(body) ? (body as ChatMember[]) : [];
      } catch (error) {
        console.warn('Failed to load server members:', error);
      }
    })();
  }

  private loadRole(): void {
    const seq = this.serverSeq;
    void fetchMyRole(this.serverId).then((summary) => {
      const role = standingOf(summary).role;
      if (seq === this.serverSeq && role) this.ownRole = role;
    });
  }

  /** Fetches the page before the oldest message; true when it added anything. */
  async loadOlder(): Promise<boolean> {
    if (this.loading || this.pinnedOnly || this.loadingOlder || !this.hasMore || this.timeline.length === 0) {
      return false;
    }
    const seq = this.openSeq;
    this.loadingOlder = true;
    try {
      const page = await api.listMessages(this.channelId, {
        limit: PAGE_SIZE,
        before: this.timeline[0].id,
        deviceId: this.deviceId,
      });
      if (!this.isCurrent(seq)) return false;
      this.hasMore = page.length === PAGE_SIZE;
      const next = prependOlder(this.timeline, page);
      if (!next) return false;
      const apply = () => (this.timeline = next);
      if (this.scroller) await this.scroller.keepPosition(apply);
      else apply();
      return true;
    } catch (error) {
      console.warn('Failed to load older messages:', error);
      return false;
    } finally {
      if (this.isCurrent(seq)) this.loadingOlder = false;
    }
  }

  // ---- display -----------------------------------------------------------------------------

  private prepareAll(records: readonly ChannelMessage[]): PreparedMessage[] {
    const keys = { deviceId: this.deviceId, privateKey: this.privateKey };
    return records.map((record) =>
      this.preparer.prepare(record, this.textStates.get(record.id), this.attachmentStates.get(record.id), keys),
    );
  }

  /** Every encrypted message with a ratchet entry for this device has its text. */
  private ratchetTextsDone(records: readonly ChannelMessage[]): boolean {
    return records.every(
      (record) =>
        !record.is_encrypted ||
        !findOwnEntry(record, this.deviceId)?.ratchet_header_json ||
        this.textStates.get(record.id)?.status === 'done',
    );
  }

  private scheduleDecryptions(
    records: readonly ChannelMessage[],
    deviceId: string | null,
    privateKey: string | null,
    devices: readonly DeviceListEntry[],
  ): void {
    if (!deviceId || devices.length === 0) return;
    const lookup = {
      kind: 'channel' as const,
      devices: () => this.memberDevices,
      findSender: (publicKey: string) => this.memberDirectory.findSender(publicKey),
    };
    for (const record of records) {
      const entry = findOwnEntry(record, deviceId);
      const sender = entry?.sender_public_key ?? '';
      if (needsRatchetDecryption(record, this.textStates, deviceId, 'channel')) {
        if (entry) {
          const decryption = decryptRatchetText(record, entry, {
            ...lookup,
            setTextState: (id, state) => this.textStates.set(id, state),
          });
          this.senderWaits.track('text', record.id, sender, decryption);
          // A message waiting for its sender to be listed stays to be announced by the later attempt.
          void decryption.then(
            (outcome) => outcome !== 'sender-unlisted' && this.announceDecrypted(record.id),
            () => undefined,
          );
        }
      }
      if (privateKey && needsAttachmentDecryption(record, this.attachmentStates)) {
        const decryption = decryptAttachment(record, {
          ...lookup,
          ownDeviceId: deviceId,
          ownPrivateKey: privateKey,
          setAttachmentState: (id, state) => this.attachmentStates.set(id, state),
          trackObjectUrl: (url) => this.objectUrls.push(url),
        });
        this.senderWaits.track('attachment', record.id, sender, decryption);
      }
    }
  }

  /** Announces a live message once its decryption has settled, when it was read. */
  private announceDecrypted(id: string): void {
    if (!this.pendingNotifications.delete(id)) return;
    const text = this.textStates.get(id)?.text ?? null;
    const record = this.timeline.find((message) => message.id === id);
    if (record && text !== null) void showMessageNotification(displayName(record), text);
  }

  private writeCache(channelId: string, prepared: readonly PreparedMessage[]): void {
    const records: ChannelCacheInput[] = prepared
      .filter((message) => typeof message.content === 'string' && !PLACEHOLDER_TEXTS.includes(message.content))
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
    // Only the newest rows are kept; unchanged ones need no rewrite.
    const signature = JSON.stringify(records.slice(-50));
    if (this.lastCached.get(channelId) === signature) return;
    this.lastCached.set(channelId, signature);
    // One replacement at a time, so two never interleave their statements.
    this.cacheWrites = this.cacheWrites.then(() => replaceChannelCache(channelId, records));
  }

  // ---- live events -------------------------------------------------------------------------

  private onNewMessage(record: ChannelMessage): void {
    if (!record || record.channel_id !== this.channelId) return;
    const next = appendUnique(this.timeline, record);
    this.typing.remove(record.user_id);
    // A record already shown (delivered twice) is not announced twice.
    if (!next) return;
    const follow = this.scroller?.nearBottom() ?? true;
    this.timeline = next;
    if (follow) this.scroller?.toEnd();
    if (record.user_id === this.currentUserId) return;
    if (!record.is_encrypted && typeof record.content === 'string') {
      void showMessageNotification(displayName(record), record.content);
    } else if (record.is_encrypted) {
      this.pendingNotifications.add(record.id);
    }
  }

  private onMessageUpdated(payload: Partial<ChannelMessage> & { id: string }): void {
    if (!payload?.id) return;
    const next = applyMessageUpdate({ timeline: this.timeline, pinned: this.pinned }, payload);
    this.timeline = next.timeline;
    this.pinned = next.pinned;
    if (next.reloadPinned) void this.loadPinned();
  }

  private onMessageDeleted(messageId: string): void {
    this.removeEverywhere(messageId);
    void deleteChannelCacheRow(messageId);
  }

  private removeEverywhere(messageId: string): void {
    this.timeline = removeById(this.timeline, messageId);
    if (this.pinned) this.pinned = removeById(this.pinned, messageId);
  }

  // ---- composing and sending ---------------------------------------------------------------

  composerInput(): void {
    if (this.composerText.trim() && takeTypingTurn(`channel:${this.channelId}`)) {
      gateway.send('typing', { channel_id: this.channelId });
    }
  }

  /** Takes a chosen file unless it is over the limit; answers whether it was taken. */
  attach(file: File): boolean {
    if (file.size > ATTACHMENT_LIMIT_BYTES) {
      globalThis.alert(`That file is too large. The limit is ${ATTACHMENT_LIMIT_MB} MB.`);
      return false;
    }
    this.attachedFile = file;
    return true;
  }

  async send(): Promise<void> {
    const text = this.composerText.trim();
    const file = this.attachedFile;
    const deviceId = this.deviceId;
    if ((!text && !file) || this.sending || this.slowmodeRemaining > 0 || !this.canSend || !deviceId) return;
    const channelId = this.channelId;
    this.sending = true;
    try {
      const input = {
        channelId,
        text,
        devices: this.memberDevices,
        file,
        ownDeviceId: deviceId,
        mentionedUserIds: mentionedUserIds(text, this.members),
      };
      let record: ChannelMessage;
      try {
        await this.readSendersFirst(input.devices);
        record = await api.sendChannelMessage(input);
      } catch (error) {
        if (!isDeviceSetMismatch(error)) throw error;
        const devices =
          this.channelId === channelId
            ? [...(await this.memberDirectory.refresh())]
            : await fetchChannelMemberDevices(channelId);
        await this.readSendersFirst(devices);
        record = await api.sendChannelMessage({ ...input, devices });
      }
      if (this.channelId === channelId) {
        const next = appendUnique(this.timeline, record);
        if (next) this.timeline = next;
        this.composerText = '';
        this.attachedFile = null;
        this.scroller?.toEnd();
      } else {
        this.drafts.delete(channelId);
      }
    } catch (error) {
      console.warn('Failed to send message:', error);
      this.reportSendFailure(error, channelId);
    } finally {
      this.sending = false;
    }
  }

  /** Lets what these devices already sent be decrypted before any session to them starts. */
  private readSendersFirst(devices: readonly { public_key: string }[]): Promise<void> {
    return this.senderWaits.settled(devices.map((device) => device.public_key));
  }

  private reportSendFailure(error: unknown, channelId: string): void {
    const failure = error as { name?: string; status?: number; serverMessage?: string | null; retryAfterSeconds?: number | null };
    if (isDeviceSetMismatch(error)) {
      globalThis.alert("Couldn't send: the channel's member devices changed, please try again");
    } else if (failure?.name === 'SendChannelMessageError' && failure.status === 429) {
      this.startSlowmode(channelId, failure.retryAfterSeconds ?? null);
    } else if (failure?.name === 'CryptoLibraryError' || failure?.name === 'DeviceSetupError') {
      this.encryptionError = describeEncryptionUnavailable(error);
    } else if (failure?.name === 'TimeoutError') {
      globalThis.alert('Timed out sending message. Please try again.');
    } else if (failure?.name === 'SendChannelMessageError' && failure.status === 400 && failure.serverMessage) {
      globalThis.alert(failure.serverMessage);
    } else {
      globalThis.alert('Network error while sending message');
    }
  }

  startSlowmode(channelId: string, retryAfterSeconds: number | null): void {
    this.slowmode.set(channelId, slowmodeWaitSeconds(retryAfterSeconds));
    if (this.slowmodeTimer !== undefined) return;
    this.slowmodeTimer = setInterval(() => {
      for (const [id, seconds] of this.slowmode) {
        if (seconds <= 1) this.slowmode.delete(id);
        else this.slowmode.set(id, seconds - 1);
      }
      if (this.slowmode.size === 0) {
        clearInterval(this.slowmodeTimer);
        this.slowmodeTimer = undefined;
      }
    }, 1000);
  }

  // ---- search, selection, highlight --------------------------------------------------------

  toggleSearch(): void {
    this.searchOpen = !this.searchOpen;
    if (!this.searchOpen) this.searchText = '';
  }

  private async prepareSearch(): Promise<void> {
    const seq = this.openSeq;
    const channelId = this.channelId;
    this.searchLoading = true;
    try {
      while (this.loading) {
        await sleep(SEARCH_WAIT_STEP_MS);
        if (!this.isCurrent(seq)) return;
      }
      while (this.hasMore) {
        const added = await this.loadOlder();
        if (!this.isCurrent(seq)) return;
        if (!added) break;
      }
      for (let check = 0; check < SEARCH_WAIT_CHECKS && !this.ratchetTextsDone(this.timeline); check += 1) {
        await sleep(SEARCH_WAIT_STEP_MS);
        if (!this.isCurrent(seq)) return;
      }
      this.searchReadyChannel = channelId;
    } finally {
      if (this.isCurrent(seq)) this.searchLoading = false;
    }
  }

  jumpTo(messageId: string): void {
    this.searchOpen = false;
    this.searchText = '';
    this.highlightedId = messageId;
    this.scroller?.toMessage(messageId);
    clearTimeout(this.highlightTimer);
    this.highlightTimer = setTimeout(() => {
      if (this.highlightedId === messageId) this.highlightedId = null;
    }, HIGHLIGHT_MS);
  }

  toggleSelectionMode(): void {
    this.selectionMode = !this.selectionMode;
    this.selectedIds = new Set();
  }

  toggleSelected(messageId: string): void {
    const next = new Set(this.selectedIds);
    if (!next.delete(messageId)) next.add(messageId);
    this.selectedIds = next;
  }

  async deleteSelected(): Promise<void> {
    const ids = [...this.selectedIds];
    if (ids.length === 0 || !globalThis.confirm(`Delete ${ids.length} message(s)?`)) return;
    const failures: string[] = [];
    for (const id of ids) {
      try {
        await api.deleteMessage(id);
        // Only a message that is really gone loses its local decrypted copy.
        await this.forgetLocally(id);
      } catch (error) {
        failures.push(error instanceof Error && error.message ? error.message : 'Something went wrong');
      }
    }
    this.selectedIds = new Set();
    this.selectionMode = false;
    void this.loadHistory();
    if (failures.length > 0) {
      globalThis.alert(`${failures.length} message(s) couldn't be deleted: ${[...new Set(failures)].join('; ')}`);
    }
  }

  private async forgetLocally(messageId: string): Promise<void> {
    await deleteDecrypted(messageId);
    await deleteDecrypted(messageId + ATTACHMENT_KEY_RECORD_SUFFIX);
    await deleteChannelCacheRow(messageId);
  }

  // ---- per-message actions -----------------------------------------------------------------

  /** Runs an action; a failure shows in the native alert and changes nothing. */
  private async guard(action: () => Promise<void>): Promise<void> {
    try {
      await action();
    } catch (error) {
      globalThis.alert(error instanceof Error && error.message ? error.message : 'Something went wrong');
    }
  }

  private patch(id: string, fields: Partial<ChannelMessage>): void {
    const next = patchMessage({ timeline: this.timeline, pinned: this.pinned }, id, fields);
    this.timeline = next.timeline;
    this.pinned = next.pinned;
  }

  edit = (message: PreparedMessage, content: string) =>
    this.guard(async () => {
      await api.editMessage(message.id, content);
      this.patch(message.id, { content, is_edited: true });
    });

  toggleReaction = (messageId: string, emoji: string) =>
    this.guard(async () => {
      const message = this.preparedTimeline.find((candidate) => candidate.id === messageId);
      if (!message) return;
      const reactions =
        reactionToggle(message, emoji, this.currentUserId) === 'remove'
          ? await api.removeReaction(messageId, emoji)
          : await api.addReaction(messageId, emoji);
      this.patch(messageId, { reactions });
    });

  hide = (message: PreparedMessage) =>
    this.guard(async () => {
      await api.hideMessage(message.id);
      this.patch(message.id, { is_hidden: true });
    });

  unhide = (message: PreparedMessage) =>
    this.guard(async () => {
      await api.unhideMessage(message.id);
      this.patch(message.id, { is_hidden: false });
    });

  lock = (message: PreparedMessage) =>
    this.guard(async () => {
      if (message.is_locked) await api.unlockMessage(message.id);
      else await api.lockMessage(message.id);
      this.patch(message.id, { is_locked: !message.is_locked });
    });

  pin = (message: PreparedMessage) =>
    this.guard(async () => {
      if (!message.is_pinned) {
        await api.pinMessage(message.id);
        this.patch(message.id, { is_pinned: true });
        if (this.pinned && !this.pinned.some((record) => record.id === message.id)) void this.loadPinned();
        return;
      }
      const answer = await api.unpinMessage(message.id);
      if (answer.requires_confirmation) this.pendingUnpin = { message, warning: answer.warning ?? null };
      else this.patch(message.id, { is_pinned: false });
    });

  confirmUnpin = () => {
    const pending = this.pendingUnpin;
    this.pendingUnpin = null;
    if (!pending) return;
    void this.guard(async () => {
      const answer = await api.unpinMessage(pending.message.id, true);
      if (answer.deleted) {
        this.removeEverywhere(pending.message.id);
        await this.forgetLocally(pending.message.id);
      } else {
        this.patch(pending.message.id, { is_pinned: false });
      }
    });
  };

  pinVisibility = (message: PreparedMessage) =>
    this.guard(async () => {
      if (message.pin_plaintext_content) {
        await api.setPinVisibility(message.id, null);
        this.patch(message.id, { pin_plaintext_content: null });
      } else {
        this.pendingReveal = message;
      }
    });

  confirmReveal = () => {
    const message = this.pendingReveal;
    this.pendingReveal = null;
    if (!message) return;
    void this.guard(async () => {
      const shown =
        this.preparedTimeline.find((candidate) => candidate.id === message.id) ??
        this.preparedPinned.find((candidate) => candidate.id === message.id);
      const text = shown?.content;
      if (!text || [UNDECRYPTABLE_TEXT, SENT_BEFORE_THIS_DEVICE_TEXT, DECRYPTING_TEXT].includes(text)) {
        globalThis.alert("Can't reveal this message yet: it hasn't finished decrypting on this device.");
        return;
      }
      await api.setPinVisibility(message.id, text);
      this.patch(message.id, { pin_plaintext_content: text });
    });
  };

  requestDelete = (message: PreparedMessage) => {
    this.pendingDelete = message;
  };

  confirmDelete = () => {
    const message = this.pendingDelete;
    this.pendingDelete = null;
    if (!message) return;
    void this.guard(async () => {
      await api.deleteMessage(message.id);
      await this.forgetLocally(message.id);
      this.removeEverywhere(message.id);
    });
  };
}
