// The scrolling rules both timelines follow: remember whether the reader is at the end, scroll to
// the end after the redraw (and once more a little later for late-growing content) when forced or
// when the reader was there, and load older pages when the reader nears the top.
import { tick } from 'svelte';
import { AUTO_LOAD_TOP_PX, NEAR_BOTTOM_PX, SECOND_SCROLL_DELAY_MS } from './constants';
import type { Scroller } from './ports';

/** What the scroller drives: the virtual timeline's exported operations. */
export interface ScrollTarget {
  toEnd(): Promise<void>;
  keepPosition(apply: () => void): Promise<void>;
  toItem(id: string): Promise<void>;
}

export interface FollowingScroller extends Scroller {
  /** The list's scroll handler: records the position and asks for older pages near the top. */
  scrolled(element: HTMLElement, loadOlder: () => void): void;
}

export function followingScroller(target: () => ScrollTarget | undefined): FollowingScroller {
  let nearBottom = true;
  return {
    toEnd() {
      nearBottom = true;
      // After the redraw: the list itself may only now be appearing.
      void tick().then(() => target()?.toEnd());
      setTimeout(() => {
        if (nearBottom) void target()?.toEnd();
      }, SECOND_SCROLL_DELAY_MS);
    },
    nearBottom: () => nearBottom,
    keepPosition: async (apply) => {
      const list = target();
      if (list) await list.keepPosition(apply);
      else apply();
    },
    toMessage: (id) => void target()?.toItem(id),
    scrolled(element, loadOlder) {
      nearBottom = element.scrollHeight - element.scrollTop - element.clientHeight < NEAR_BOTTOM_PX;
      if (element.scrollTop < AUTO_LOAD_TOP_PX) loadOlder();
    },
  };
}
