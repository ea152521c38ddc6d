// Decryptions as they depend on the sender's device. Those running are kept by the sender's
// identity key, so that a send can let them finish before it encrypts to that device: the session
// to a device must start from what the device already sent us, never race it. Those that found
// their sender missing from the device list are kept too, for another attempt once the list names
// the sender or the view opens again; they touched no session or prekey, so the attempt is safe.

export type DecryptionKind = 'text' | 'attachment';

/** How one decryption ended: settled for good, or waiting for its sender to be listed. */
export type DecryptionOutcome = 'settled' | 'sender-unlisted';

export interface ReleasedWaits {
  texts: string[];
  attachments: string[];
}

interface UnlistedWait {
  kind: DecryptionKind;
  messageId: string;
  senderKey: string;
}

export class SenderWaits {
  private readonly running = new Map<string, Set<Promise<unknown>>>();
  private readonly unlisted = new Map<string, UnlistedWait>();

  /** Follows one decryption of a message from the device with `senderKey`. */
  track(kind: DecryptionKind, messageId: string, senderKey: string, decryption: Promise<DecryptionOutcome>): void {
    const settled = decryption.then(
      (outcome) => {
        if (outcome === 'sender-unlisted') this.unlisted.set(`${kind}:${messageId}`, { kind, messageId, senderKey });
      },
      () => undefined,
    );
    const set = this.running.get(senderKey) ?? new Set();
    set.add(settled);
    this.running.set(senderKey, set);
    void settled.then(() => {
      set.delete(settled);
      if (set.size === 0 && this.running.get(senderKey) === set) this.running.delete(senderKey);
    });
  }

  /** Resolves once every decryption running now for one of these senders has settled. */
  async settled(senderKeys: Iterable<string>): Promise<void> {
    const waiting: Promise<unknown>[] = [];
    for (const key of senderKeys) waiting.push(...(this.running.get(key) ?? []));
    await Promise.all(waiting);
  }

  /** Forgets and returns the waits whose sender the list now names (all of them without a list). */
  release(listedKeys?: ReadonlySet<string>): ReleasedWaits {
    const released: ReleasedWaits = { texts: [], attachments: [] };
    for (const [key, wait] of this.unlisted) {
      if (listedKeys && !listedKeys.has(wait.senderKey)) continue;
      this.unlisted.delete(key);
      (wait.kind === 'text' ? released.texts : released.attachments).push(wait.messageId);
    }
    return released;
  }
}
