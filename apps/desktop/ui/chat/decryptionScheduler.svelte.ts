// The per-message decryption states of one view: starts the one-time ratchet decryption of each
// text and the decryption of each attachment, keeps their states observable, tells when every text
// of a list has settled, and revokes the attachment addresses it made when the view closes. It
// also follows the decryptions by sender device: a send can wait for what a device already sent
// before encrypting to it, and those that found their sender unlisted can be tried again.
import { SvelteMap } from 'svelte/reactivity';
import type { DeviceListEntry } from '../crypto/device-lists';
import {
  findOwnEntry,
  needsAttachmentDecryption,
  needsRatchetDecryption,
  type EncryptedMessage,
  type IncomingRecipientEntry,
  type MessageKind,
  type RatchetTextContext,
  type TextState,
} from '../crypto/display';
import { SenderWaits, type DecryptionOutcome } from '../crypto/sender-waits';
import type { AttachmentContext, AttachmentState } from './attachments';

export interface Decryptors {
  decryptRatchetText(
    message: EncryptedMessage,
    entry: IncomingRecipientEntry,
    context: RatchetTextContext,
  ): Promise<DecryptionOutcome>;
  decryptAttachment(message: EncryptedMessage, context: AttachmentContext): Promise<DecryptionOutcome>;
}

export interface DeviceSource {
  devices(): readonly DeviceListEntry[];
  /** A view's own lookup of a sender that is not listed (one shared refetch for all who ask). */
  findSender?: (senderPublicKey: string) => Promise<DeviceListEntry | null>;
}

export interface Keys {
  deviceId: string | null;
  privateKey: string | null;
}

const NO_STATES: ReadonlyMap<string, TextState> = new Map();

export class DecryptionScheduler {
  readonly #texts = new SvelteMap<string, TextState>();
  readonly #attachments = new SvelteMap<string, AttachmentState>();
  readonly #objectUrls: string[] = [];
  readonly #senders = new SenderWaits();

  constructor(
    private readonly kind: MessageKind,
    private readonly decryptors: Decryptors,
    private readonly deviceSource: DeviceSource,
    /** Told once per decryption settled for good (null when it could not be read). */
    private readonly onTextDone: (messageId: string, text: string | null) => void = () => undefined,
  ) {}

  get textStates(): ReadonlyMap<string, TextState> {
    return this.#texts;
  }
  get attachmentStates(): ReadonlyMap<string, AttachmentState> {
    return this.#attachments;
  }

  /** Starts what each record still needs, once the own device id and a device list are known. */
  schedule(records: readonly EncryptedMessage[], keys: Keys): void {
    const { deviceId, privateKey } = keys;
    if (!deviceId || this.deviceSource.devices().length === 0) return;
    const lookup = {
      kind: this.kind,
      devices: () => this.deviceSource.devices(),
      findSender: this.deviceSource.findSender,
    };
    for (const record of records) {
      const entry = findOwnEntry(record, deviceId);
      const sender = entry?.sender_public_key ?? '';
      if (entry && needsRatchetDecryption(record, this.#texts, deviceId, this.kind)) {
        const decryption = this.decryptors.decryptRatchetText(record, entry, {
          ...lookup,
          setTextState: (id, state) => this.#texts.set(id, state),
        });
        this.#senders.track('text', record.id, sender, decryption);
        // A text whose sender is not listed yet is done only for now: its later attempt tells.
        void decryption.then(
          (outcome) =>
            outcome !== 'sender-unlisted' && this.onTextDone(record.id, this.#texts.get(record.id)?.text ?? null),
          () => undefined,
        );
      }
      if (privateKey && needsAttachmentDecryption(record, this.#attachments)) {
        const decryption = this.decryptors.decryptAttachment(record, {
          ...lookup,
          ownDeviceId: deviceId,
          ownPrivateKey: privateKey,
          setAttachmentState: (id, state) => this.#attachments.set(id, state),
          trackObjectUrl: (url) => this.#objectUrls.push(url),
        });
        this.#senders.track('attachment', record.id, sender, decryption);
      }
    }
  }

  /** Resolves once every decryption running now for a message from one of these devices settled. */
  waitForSenders(devices: readonly { public_key: string }[]): Promise<void> {
    return this.#senders.settled(devices.map((device) => device.public_key));
  }

  /**
   * Forgets the states of messages whose sender was unlisted and is now listed (every such message
   * without a list), so that the next scheduling decrypts them again. Nothing of theirs was consumed.
   */
  retryUnlisted(devices?: readonly { public_key: string }[]): void {
    const listed = devices?.map((device) => device.public_key);
    // eslint-disable-next-line svelte/prefer-svelte-reactivity -- a lookup, never shown
    const released = this.#senders.release(listed ? new Set(listed) : undefined);
    for (const id of released.texts) this.#texts.delete(id);
    for (const id of released.attachments) this.#attachments.delete(id);
  }

  /** Every record is settled: nothing of it waits for a ratchet decryption on this device. */
  settled(records: readonly EncryptedMessage[], deviceId: string | null): boolean {
    return records.every(
      (record) =>
        !needsRatchetDecryption(record, NO_STATES, deviceId, this.kind) ||
        this.#texts.get(record.id)?.status === 'done',
    );
  }

  /** Forgets every state (another identity reads the messages afresh). */
  reset(): void {
    this.#senders.release();
    this.#texts.clear();
    this.#attachments.clear();
  }

  /** Revokes every attachment address made so far. */
  dispose(): void {
    for (const url of this.#objectUrls.splice(0)) URL.revokeObjectURL(url);
  }
}
