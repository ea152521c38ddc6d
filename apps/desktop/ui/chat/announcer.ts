// New-message notifications of an open timeline: a readable text is announced at once, an
// encrypted one only after its decryption produced a text, and nothing is announced twice.
import type { Notify } from './ports';

export class Announcer {
  /** Encrypted messages waiting for their text, with the title to announce them under. */
  private readonly pending = new Map<string, string>();

  constructor(private readonly notify: Notify) {}

  now(title: string, body: string): void {
    void this.notify(title, body);
  }

  afterDecryption(messageId: string, title: string): void {
    this.pending.set(messageId, title);
  }

  /** A decryption finished: announce the text if the message was waiting; forget it either way. */
  textDone(messageId: string, text: string | null): void {
    const title = this.pending.get(messageId);
    if (title === undefined) return;
    this.pending.delete(messageId);
    if (text !== null) this.now(title, text);
  }

  clear(): void {
    this.pending.clear();
  }
}
