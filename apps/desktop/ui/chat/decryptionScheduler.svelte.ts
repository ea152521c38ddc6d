// The per-message decryption states of one view: starts the one-time ratchet decryption of each
// text and the decryption of each attachment, keeps their states observable, tells when every text
// of a list has settled, and revokes the attachment addresses it made when the view closes.
import { SvelteMap } from 'svelte/reactivity';
import type { DeviceListEntry } from '../crypto/device-lists';
import {
  findOwnEntry,
  needsAttachmentDecryption,
  needsRatchetDecryption,
  type AttachmentContext,
  type AttachmentState,
  type EncryptedMessage,
  type IncomingRecipientEntry,
  type MessageKind,
  type RatchetTextContext,
  type TextState,
} from '../crypto/display';

export interface Decryptors {
  decryptRatchetText(message: EncryptedMessage, entry: IncomingRecipientEntry, context: RatchetTextContext): Promise<void>;
  decryptAttachment(message: EncryptedMessage, context: AttachmentContext): Promise<void>;
}

export interface DeviceSource {
  devices(): readonly DeviceListEntry[];
  /** Conversations look the sender up once more in a fresh list; channels do not. */
  refetchDevices?: () => Promise<readonly DeviceListEntry[]>;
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

  constructor(
    private readonly kind: MessageKind,
    private readonly decryptors: Decryptors,
    private readonly deviceSource: DeviceSource,
    /** Told once per message when its ratchet text is done (null when it could not be read). */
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
      refetchDevices: this.deviceSource.refetchDevices,
    };
    for (const record of records) {
      if (needsRatchetDecryption(record, this.#texts, deviceId, this.kind)) {
        const entry = findOwnEntry(record, deviceId);
        if (entry) {
          void this.decryptors.decryptRatchetText(record, entry, {
            ...lookup,
            setTextState: (id, state) => this.setText(id, state),
          });
        }
      }
      if (privateKey && needsAttachmentDecryption(record, this.#attachments)) {
        void this.decryptors.decryptAttachment(record, {
          ...lookup,
          ownDeviceId: deviceId,
          ownPrivateKey: privateKey,
          setAttachmentState: (id, state) => this.#attachments.set(id, state),
          trackObjectUrl: (url) => this.#objectUrls.push(url),
        });
      }
    }
  }

  /** Every record is settled: nothing of it waits for a ratchet decryption on this device. */
  settled(records: readonly EncryptedMessage[], deviceId: string | null): boolean {
    return records.every(
      (record) =>
        !needsRatchetDecryption(record, NO_STATES, deviceId, this.kind) || this.#texts.get(record.id)?.status === 'done',
    );
  }

  /** Forgets every state (another identity reads the messages afresh). */
  reset(): void {
    this.#texts.clear();
    this.#attachments.clear();
  }

  /** Revokes every attachment address made so far. */
  dispose(): void {
    for (const url of this.#objectUrls.splice(0)) URL.revokeObjectURL(url);
  }

  private setText(id: string, state: TextState): void {
    this.#texts.set(id, state);
    if (state.status === 'done') this.onTextDone(id, state.text);
  }
}
