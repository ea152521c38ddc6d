// The state of the open direct conversation: the shared timeline session with the participants'
// devices (one shared refetch for an unknown sender), the partner's typing and notifications, the
// composer notices and the can-send rule, and sending with one device-set retry. Dependencies are
// passed in; the view shows every dialog.
import type { DeviceListEntry } from '../crypto/device-lists';
import { CacheWriteBack } from '../chat/cacheWriteBack';
import type { CommonDeps } from '../chat/liveDeps';
import type { CachedConversationMessage, ConversationCacheInput } from '../chat/messageCache';
import type { ListOptions } from '../chat/messageApi';
import { sendWithDeviceRetry, type SendOutcome } from '../chat/sending';
import { TimelineSession } from '../chat/timelineSession.svelte';
import type { EncryptedSend } from './conversationApi';
import { conversationCacheRows, showDirectMessages, type ShownDirectMessage } from './rules';
import type { DirectMessage } from '../core/records';

export interface ConversationRequests {
  fetchConversationMessages(conversationId: string, options: ListOptions): Promise<DirectMessage[]>;
  sendEncryptedDirectMessage(input: EncryptedSend): Promise<DirectMessage>;
  fetchParticipantDevices(conversationId: string): Promise<DeviceListEntry[]>;
}

export interface ConversationCache {
  readConversationCache(conversationId: string): Promise<CachedConversationMessage[]>;
  replaceConversationCache(conversationId: string, rows: readonly ConversationCacheInput[]): Promise<void>;
}

export interface ConversationDeps extends CommonDeps {
  requests: ConversationRequests;
  cache: ConversationCache;
}

export interface Participant {
  id: string;
  username: string;
  publicKey: string | null;
}

export const UNEXPECTED_LIST_ERROR = 'Encrypted messaging is currently unavailable due to an unexpected error.';
export const NO_PARTNER_DEVICE_NOTICE =
  "This user hasn't set up encrypted messaging on any device yet — you can't send them a message.";
export const DEVICES_FAILED_NOTICE =
  "Couldn't check whether this user has encrypted messaging set up (network error) — you can't send them a message right now.";

function fromCache(record: CachedConversationMessage): DirectMessage {
  return { ...record, is_encrypted: false, from_cache: true };
}

export class ConversationSession extends TimelineSession<DirectMessage> {
  #conversationId = $state('');
  #participant = $state.raw<Participant>({ id: '', username: '', publicKey: null });
  #devices = $state.raw<DeviceListEntry[]>([]);
  #devicesFailed = $state(false);
  #devicesLoaded = $state(false);
  #refetching: Promise<DeviceListEntry[]> | null = null;
  readonly #cacheWriter: CacheWriteBack<ConversationCacheInput>;

  constructor(private readonly deps: ConversationDeps) {
    super(deps, {
      kind: 'direct',
      scope: 'conversation',
      source: {
        readCache: async (id) => (await deps.cache.readConversationCache(id)).map(fromCache),
        fetchPage: (id, options) => deps.requests.fetchConversationMessages(id, options),
      },
      loadFailureLog: 'Failed to load messages:',
      catchUpFailureLog: 'Failed to catch up on messages:',
      identityFailureLog: 'Failed to set up encryption keys:',
    });
    this.#cacheWriter = new CacheWriteBack((id, rows) => deps.cache.replaceConversationCache(id, rows));
    $effect(() => {
      if (this.display.failed && !this.encryptionError) this.setEncryptionError(UNEXPECTED_LIST_ERROR);
    });
  }

  protected currentDevices(): readonly DeviceListEntry[] {
    return this.#devices;
  }

  /** A sender the list does not hold: looked up once more in a fresh list shared by all who ask. */
  protected async findSender(senderPublicKey: string): Promise<DeviceListEntry | null> {
    const find = (devices: readonly DeviceListEntry[]) =>
      devices.find((device) => device.public_key === senderPublicKey) ?? null;
    const listed = find(this.#devices);
    if (listed) return listed;
    try {
      return find(await this.refetchDevices());
    } catch (error) {
      console.warn('Failed to load participant devices:', error);
      return null;
    }
  }

  private refetchDevices(): Promise<DeviceListEntry[]> {
    if (this.#refetching) return this.#refetching;
    const current = this.history.ticket();
    const fetching = this.deps.requests.fetchParticipantDevices(this.#conversationId).then((devices) => {
      if (current()) this.adoptDevices(devices);
      return devices;
    });
    this.#refetching = fetching;
    const done = () => {
      if (this.#refetching === fetching) this.#refetching = null;
    };
    fetching.then(done, done);
    return fetching;
  }

  private adoptDevices(devices: DeviceListEntry[]): void {
    this.#devices = devices;
    this.#devicesFailed = false;
    this.#devicesLoaded = true;
    this.devicesChanged(devices);
  }

  protected resyncOthers(): void {
    this.refetchDevices().catch((error: unknown) => console.warn('Failed to load participant devices:', error));
  }

  protected cacheWrite(): (() => void) | null {
    const shown = this.display.list;
    if (shown.length === 0) return null;
    return () => this.#cacheWriter.write(this.#conversationId, conversationCacheRows(this.#conversationId, shown));
  }

  // ---- read-only views ---------------------------------------------------------------------

  get conversationId(): string {
    return this.#conversationId;
  }
  get participant(): Participant {
    return this.#participant;
  }
  get records(): readonly DirectMessage[] {
    return this.history.records;
  }
  get devices(): readonly DeviceListEntry[] {
    return this.#devices;
  }
  get devicesFailed(): boolean {
    return this.#devicesFailed;
  }
  /** The partner is typing (only the partner is ever tracked). */
  get partnerTyping(): boolean {
    return this.typingIds.length > 0;
  }

  readonly partnerHasDevice = $derived(this.#devices.some((device) => !device.is_me));
  readonly canSend = $derived(!!this.sendKeys() && this.partnerHasDevice);

  /** The shown list; a failure to build it shows nothing and reports encryption as unavailable. */
  readonly display = $derived.by((): { list: ShownDirectMessage[]; failed: boolean } => {
    try {
      const list = showDirectMessages(this.records, this.decryption.textStates, this.decryption.attachmentStates, {
        deviceId: this.deviceId,
        privateKey: this.privateKey,
        partnerPublicKey: this.#participant.publicKey,
      });
      return { list, failed: false };
    } catch (error) {
      console.warn('Unexpected error building the DM message list:', error);
      return { list: [], failed: true };
    }
  });

  /** The first composer notice that applies, or null. */
  readonly notice = $derived.by((): string | null => {
    if (this.encryptionError) return this.encryptionError;
    if (this.#devicesFailed) return DEVICES_FAILED_NOTICE;
    if (this.#devicesLoaded && !this.partnerHasDevice) return NO_PARTNER_DEVICE_NOTICE;
    return null;
  });

  // ---- lifecycle ---------------------------------------------------------------------------

  start(): void {
    this.startWith({
      new_direct_message: (record: DirectMessage) => this.onNewMessage(record),
      typing: (payload: { conversation_id?: string; user_id?: string }) => {
        if (payload?.conversation_id === this.#conversationId && payload.user_id === this.#participant.id) {
          this.typing.touch(payload.user_id);
        }
      },
    });
  }

  /** Opens a conversation: its messages and the participants' devices. */
  open(conversationId: string, participant: Participant): void {
    this.#conversationId = conversationId;
    this.#participant = participant;
    this.openScope(conversationId);
    this.#devices = [];
    this.#devicesFailed = false;
    this.#devicesLoaded = false;
    this.#refetching = null;
    void this.loadHistory();
    void this.loadDevices();
  }

  private async loadDevices(): Promise<void> {
    const current = this.history.ticket();
    try {
      const devices = await this.deps.requests.fetchParticipantDevices(this.#conversationId);
      if (current()) this.adoptDevices(devices);
    } catch (error) {
      console.warn('Failed to load participant devices:', error);
      if (!current()) return;
      this.#devices = [];
      this.#devicesFailed = true;
    }
  }

  loadOlder(): Promise<boolean> {
    return this.history.loadOlder(this.deviceId);
  }

  // ---- live events -------------------------------------------------------------------------

  private onNewMessage(record: DirectMessage): void {
    if (!record || record.conversation_id !== this.#conversationId) return;
    this.typing.remove(record.user_id);
    if (!this.history.receive(record)) return;
    if (record.user_id !== this.#participant.id) return;
    if (!record.is_encrypted) {
      if (record.content) this.announcer.now(record.username, record.content);
    } else {
      this.announcer.afterDecryption(record.id, this.#participant.username);
    }
  }

  // ---- sending -----------------------------------------------------------------------------

  async send(): Promise<SendOutcome> {
    const keys = this.sendKeys();
    if (!keys || !this.partnerHasDevice) return { kind: 'skipped' };
    const conversationId = this.#conversationId;
    const outcome = await this.composer.submit(async (text, file) => {
      const record = await sendWithDeviceRetry(
        (devices) =>
          this.afterSendersRead(devices, () =>
            this.deps.requests.sendEncryptedDirectMessage({
              conversationId,
              text,
              file,
              devices,
              ownDeviceId: keys.deviceId,
            }),
          ),
        [...this.#devices],
        async () => {
          const devices = await this.deps.requests.fetchParticipantDevices(conversationId);
          if (this.#conversationId === conversationId) this.adoptDevices(devices);
          return devices;
        },
      );
      if (this.#conversationId === conversationId) this.history.addOwn(record);
    }, 'Failed to send direct message:');
    if (outcome.kind === 'encryption') this.setEncryptionError(outcome.text);
    return outcome;
  }
}
