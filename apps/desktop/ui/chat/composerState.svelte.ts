// The composer of a channel or a conversation: the text, at most one chosen file under the size
// limit, one send at a time, a draft kept per channel or conversation, and typing announcements.
// It answers outcomes; the view decides what the user sees.
import { ATTACHMENT_LIMIT_BYTES } from './constants';
import type { GatewayPort } from './ports';
import { classifySendFailure, type SendOutcome } from './sending';
import { takeTypingTurn } from './typing';

export type ScopeKind = 'channel' | 'conversation';

interface Draft {
  text: string;
  file: File | null;
}

export class ComposerState {
  /** The typed text; the field binds to it. */
  text = $state('');
  #file = $state.raw<File | null>(null);
  #sending = $state(false);
  #scopeId = '';
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- kept drafts are never shown
  readonly #drafts = new Map<string, Draft>();

  constructor(
    private readonly kind: ScopeKind,
    private readonly gateway: Pick<GatewayPort, 'send'>,
  ) {}

  get file(): File | null {
    return this.#file;
  }
  get sending(): boolean {
    return this.#sending;
  }
  /** Something to send: trimmed text or a file. */
  get hasContent(): boolean {
    return this.text.trim() !== '' || this.#file !== null;
  }

  /** Keeps the draft of the scope being left and brings back the one of the scope opened. */
  switchTo(scopeId: string): void {
    if (this.#scopeId) this.#drafts.set(this.#scopeId, { text: this.text, file: this.#file });
    this.#scopeId = scopeId;
    const draft = this.#drafts.get(scopeId);
    this.#drafts.delete(scopeId);
    this.text = draft?.text ?? '';
    this.#file = draft?.file ?? null;
  }

  /** Takes a chosen file unless it is over the limit; answers whether it was taken. */
  attach(file: File): boolean {
    if (file.size > ATTACHMENT_LIMIT_BYTES) return false;
    this.#file = file;
    return true;
  }

  removeFile(): void {
    this.#file = null;
  }

  /** After an input: tells the others this user is typing, at most once per interval per scope. */
  announceTyping(): void {
    if (!this.text.trim() || !this.#scopeId) return;
    if (takeTypingTurn(`${this.kind}:${this.#scopeId}`)) {
      this.gateway.send('typing', { [`${this.kind}_id`]: this.#scopeId });
    }
  }

  /**
   * Sends the trimmed text and the file through `send`; on success the composer empties (or, when
   * the view moved to another scope meanwhile, that scope's kept draft is dropped). A failure keeps
   * everything typed and comes back as an outcome.
   */
  async submit(send: (text: string, file: File | null) => Promise<void>, logText: string): Promise<SendOutcome> {
    const text = this.text.trim();
    const file = this.#file;
    if ((!text && !file) || this.#sending) return { kind: 'skipped' };
    const scopeId = this.#scopeId;
    this.#sending = true;
    try {
      await send(text, file);
      if (this.#scopeId === scopeId) {
        this.text = '';
        this.#file = null;
      } else {
        this.#drafts.delete(scopeId);
      }
      return { kind: 'sent' };
    } catch (error) {
      console.warn(logText, error);
      return classifySendFailure(error);
    } finally {
      this.#sending = false;
    }
  }
}
