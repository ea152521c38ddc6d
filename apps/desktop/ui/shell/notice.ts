// The shell's notice banner: one text at a time, cleared a fixed time after it was last shown.
import { writable, type Readable } from 'svelte/store';
import { NOTICE_DISPLAY_MS } from '../core/constants';

export interface NoticeBanner extends Readable<string> {
  show(text: string): void;
}

export function createNotice(displayMs: number = NOTICE_DISPLAY_MS): NoticeBanner {
  const text = writable('');
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    subscribe: text.subscribe,
    show(value: string) {
      clearTimeout(timer);
      text.set(value);
      timer = setTimeout(() => text.set(''), displayMs);
    },
  };
}
