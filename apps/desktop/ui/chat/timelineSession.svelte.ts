// What a channel view and a conversation view share, built from the chat units: the history, the
// decryption of what it shows, the composer, who is typing, notifications, the own device's keys
// (the history reloads when they change to another device), the encryption error, and the cache
// write-back once every text of the history has settled, and the catch-up after the gateway was down.
import { untrack } from 'svelte';
import { subscribeAll, type GatewayHandlers } from '../core/gatewayEvents';
import type { DeviceListEntry } from '../crypto/device-lists';
import type { EncryptedMessage, MessageKind } from '../crypto/display';
import { describeEncryptionUnavailable } from '../crypto/errors';
import { Announcer } from './announcer';
import { ComposerState, type ScopeKind } from './composerState.svelte';
import { DecryptionScheduler } from './decryptionScheduler.svelte';
import type { CommonDeps } from './liveDeps';
import type { DeviceKeys, Scroller } from './ports';
import { TimelineStore, type PageSource } from './timelineStore.svelte';
import { TypingTracker } from './typing';

export interface TimelineSessionOptions<T> {
  kind: MessageKind;
  scope: ScopeKind;
  source: PageSource<T>;
  /** Logged with the failure when the history cannot be loaded. */
  loadFailureLog: string;
  /** Logged with the failure when the newest page cannot be fetched after a reconnection. */
  catchUpFailureLog: string;
  /** Logged with the failure when the device identity cannot be set up; nothing is logged without it. */
  identityFailureLog?: string;
}

export abstract class TimelineSession<T extends EncryptedMessage> {
  #keys = $state.raw<DeviceKeys | null>(null);
  #encryptionError = $state<string | null>(null);
  #typingIds = $state.raw<string[]>([]);
  #seenDeviceId: string | null = null;
  /** The encryption error a failed history load showed, which a later successful load withdraws. */
  #historyError: string | null = null;

  readonly history: TimelineStore<T>;
  readonly decryption: DecryptionScheduler;
  readonly composer: ComposerState;
  protected readonly announcer: Announcer;
  protected readonly typing: TypingTracker;
  protected readonly cleanups: (() => void)[] = [];

  constructor(
    protected readonly common: CommonDeps,
    private readonly options: TimelineSessionOptions<T>,
  ) {
    this.announcer = new Announcer(common.notify);
    this.typing = new TypingTracker((ids) => (this.#typingIds = ids), undefined, common.clock);
    this.history = new TimelineStore<T>(options.source, async () => (await common.identity.whenReady()).deviceId);
    this.decryption = new DecryptionScheduler(
      options.kind,
      common.decryptors,
      {
        devices: () => this.currentDevices(),
        findSender: this.findSender ? (key) => this.findSender!(key) : undefined,
      },
      (id, text) => this.announcer.textDone(id, text),
    );
    this.composer = new ComposerState(options.scope, common.gateway);

    $effect(() => {
      const records = this.decryptionRecords();
      const keys = { deviceId: this.deviceId, privateKey: this.privateKey };
      void this.currentDevices();
      untrack(() => this.decryption.schedule(records, keys));
    });
    $effect(() => {
      const write = this.cacheWrite();
      if (!write || this.history.loading || !this.deviceId) return;
      if (!this.decryption.settled(this.history.records, this.deviceId)) return;
      untrack(write);
    });
  }

  /** The device list decryption looks senders up in. */
  protected abstract currentDevices(): readonly DeviceListEntry[];
  /** The view's own lookup of a sender the list does not hold; without it, the list decides. */
  protected findSender?(senderPublicKey: string): Promise<DeviceListEntry | null>;
  /** After a reconnection: what the view relies on besides the history, fetched again. */
  protected abstract resyncOthers(): void;
  /** Every record whose decryption the view needs. */
  protected decryptionRecords(): readonly T[] {
    return this.history.records;
  }
  /** The write-back of what is shown, or null while nothing is shown. */
  protected abstract cacheWrite(): (() => void) | null;

  get deviceId(): string | null {
    return this.#keys?.deviceId ?? null;
  }
  get privateKey(): string | null {
    return this.#keys?.privateKey ?? null;
  }
  get encryptionError(): string | null {
    return this.#encryptionError;
  }
  get typingIds(): readonly string[] {
    return this.#typingIds;
  }
  get sending(): boolean {
    return this.composer.sending;
  }
  set scroller(scroller: Scroller | null) {
    this.history.scroller = scroller;
  }
  get scroller(): Scroller | null {
    return this.history.scroller;
  }

  protected setEncryptionError(text: string): void {
    this.#encryptionError = text;
  }

  /** Subscribes to gateway events and follows the device identity; `stop` undoes it. */
  protected startWith(handlers: GatewayHandlers): void {
    const { gateway, identity } = this.common;
    this.cleanups.push(subscribeAll(gateway, handlers));
    void gateway.connect();
    this.cleanups.push(gateway.onReconnect(() => this.resync()));

    identity.whenReady().then(
      (keys) => this.adoptIdentity(keys),
      (error: unknown) => {
        if (this.options.identityFailureLog) console.warn(this.options.identityFailureLog, error);
        this.#encryptionError = describeEncryptionUnavailable(error);
      },
    );
    this.cleanups.push(
      identity.follow((keys) => {
        if (keys) this.adoptIdentity(keys);
      }),
    );
  }

  stop(): void {
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    this.typing.clear();
    this.decryption.dispose();
  }

  private adoptIdentity(keys: DeviceKeys): void {
    const changed = this.#seenDeviceId !== null && this.#seenDeviceId !== keys.deviceId;
    this.#seenDeviceId = keys.deviceId;
    this.#keys = { deviceId: keys.deviceId, privateKey: keys.privateKey };
    if (changed) {
      this.decryption.reset();
      void this.loadHistory();
    }
  }

  /** Empties the history for another channel or conversation; typing and notifications start afresh. */
  protected openScope(scopeId: string): void {
    // Messages whose sender was not listed get another attempt with this opening's list.
    this.decryption.retryUnlisted();
    this.history.open(scopeId);
    this.composer.switchTo(scopeId);
    this.announcer.clear();
    this.typing.clear();
  }

  async loadHistory(): Promise<void> {
    const outcome = await this.history.load();
    if (outcome.status !== 'failed') return;
    console.warn(this.options.loadFailureLog, outcome.error);
    if (!this.#encryptionError) {
      this.#encryptionError = describeEncryptionUnavailable(outcome.error);
      this.#historyError = this.#encryptionError;
    }
  }

  /**
   * After the gateway was down, when events may have been missed: the newest page merged into what
   * is shown, and what the view relies on fetched again. A history load that failed, or that was
   * under way while the connection was lost, starts again.
   */
  resync(): void {
    if (!this.history.scopeId) return;
    const failed = this.#historyError !== null && this.#encryptionError === this.#historyError;
    this.#historyError = null;
    if (failed) this.#encryptionError = null;
    if (failed || this.history.loading) void this.loadHistory();
    else void this.catchUp();
    this.resyncOthers();
  }

  private async catchUp(): Promise<void> {
    const outcome = await this.history.loadNewest(this.deviceId);
    if (outcome.status === 'failed') console.warn(this.options.catchUpFailureLog, outcome.error);
  }

  /**
   * A changed device list: messages that waited for a sender it now names are tried again at once,
   * so that a send that follows can wait for them.
   */
  protected devicesChanged(devices: readonly DeviceListEntry[]): void {
    this.decryption.retryUnlisted(devices);
    this.decryption.schedule(this.decryptionRecords(), { deviceId: this.deviceId, privateKey: this.privateKey });
  }

  /** Sends to `devices` once what they already sent us is decrypted, never racing it. */
  protected async afterSendersRead<R>(devices: readonly DeviceListEntry[], send: () => Promise<R>): Promise<R> {
    await this.decryption.waitForSenders(devices);
    return send();
  }

  /** The keys a send needs, when sending is possible at all. */
  protected sendKeys(): DeviceKeys | null {
    return this.#encryptionError ? null : this.#keys;
  }
}
