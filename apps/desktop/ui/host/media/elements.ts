// Media elements showing native streams: `srcObject` attaches the element to the native service,
// which plays its audio (honouring the element's `muted`) and draws its video itself, in a native
// picture laid over the page at the element's place. The page keeps that place current (box,
// clip, object-fit, stacking, and the holes where page content painted above it shows through)
// and learns the picture's size, which `videoWidth`/`videoHeight`, `loadedmetadata` and `resize`
// report as browsers do. A played element that leaves the document stops, as browsers pause it.
import { holesAbove, layoutOf, type LayoutBox } from './layout';
import { mediaCall, onMediaEvent } from './native';
import { NativeMediaStream } from './tracks';

interface Attachment {
  id: string;
  stream: NativeMediaStream;
  wasConnected: boolean;
  refresh: () => void;
  /** The layout last sent, serialised; empty before the first. */
  sentLayout: string;
  /** The place (without holes) the holes were last found for, serialised, and those holes. */
  holesPlace: string;
  holes: LayoutBox[];
  width: number;
  height: number;
}

const attachments = new Map<HTMLMediaElement, Attachment>();
const elementsById = new Map<string, HTMLMediaElement>();
let counter = 0;
let removalWatch: ReturnType<typeof setInterval> | null = null;

// How often elements are checked for having left the document.
const REMOVAL_CHECK_MS = 500;

function liveTrackIds(stream: NativeMediaStream): string[] {
  return stream
    .getTracks()
    .filter((t) => t.readyState === 'live')
    .map((t) => t.id);
}

function attach(element: HTMLMediaElement, stream: NativeMediaStream): void {
  detach(element);
  const id = `el${(counter += 1)}`;
  const send = () =>
    mediaCall('element_attach', {
      element: id,
      tracks: liveTrackIds(stream),
      muted: element.muted,
    }).catch((error: unknown) => console.warn('Failed to play a media stream:', error));
  const attachment: Attachment = {
    id,
    stream,
    wasConnected: element.isConnected,
    refresh: send,
    sentLayout: '',
    holesPlace: '',
    holes: [],
    width: 0,
    height: 0,
  };
  stream.addEventListener('addtrack', send);
  stream.addEventListener('removetrack', send);
  attachments.set(element, attachment);
  elementsById.set(id, element);
  void send();
  removalWatch ??= setInterval(checkRemovals, REMOVAL_CHECK_MS);
  if (element instanceof HTMLVideoElement) layoutWatch.add(element, attachment);
}

function detach(element: HTMLMediaElement): void {
  const attachment = attachments.get(element);
  if (!attachment) return;
  attachments.delete(element);
  elementsById.delete(attachment.id);
  attachment.stream.removeEventListener('addtrack', attachment.refresh);
  attachment.stream.removeEventListener('removetrack', attachment.refresh);
  if (element instanceof HTMLVideoElement) layoutWatch.remove(element);
  mediaCall('element_detach', { element: attachment.id }).catch(() => undefined);
  if (attachments.size === 0 && removalWatch) {
    clearInterval(removalWatch);
    removalWatch = null;
  }
}

function checkRemovals(): void {
  for (const [element, attachment] of attachments) {
    if (element.isConnected) attachment.wasConnected = true;
    else if (attachment.wasConnected) detach(element);
  }
}

/**
 * Keeps the native pictures at their elements' places. Layout changes have many causes (scrolling,
 * resizing, style and content changes, animations), so besides the scroll, resize and
 * ResizeObserver notices each animation frame compares every watched element's layout with the one
 * last sent; only changes cross to the host. The content painted above each picture (its holes)
 * takes a walk through the page, so it is looked for again only when the page's content changed,
 * it scrolled or resized, or the element moved.
 */
const layoutWatch = (() => {
  const watched = new Map<HTMLVideoElement, Attachment>();
  let frame: number | null = null;
  let observer: ResizeObserver | null = null;
  let mutations: MutationObserver | null = null;
  let pageChanged = true;

  const check = () => {
    // Pictures stack as the page paints: by z-index, then in document order.
    const entries = [...watched].map(([element, attachment]) => ({ element, attachment, layout: layoutOf(element) }));
    entries.sort(
      (a, b) =>
        a.layout.zIndex - b.layout.zIndex ||
        (a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1),
    );
    for (const [stack, { element, attachment, layout }] of entries.entries()) {
      const { zIndex: _, ...place } = layout;
      const placeText = JSON.stringify({ ...place, stack });
      if (pageChanged || placeText !== attachment.holesPlace) {
        attachment.holesPlace = placeText;
        attachment.holes = holesAbove(element, layout);
      }
      const text = JSON.stringify({ ...place, stack, holes: attachment.holes });
      if (text === attachment.sentLayout) continue;
      attachment.sentLayout = text;
      mediaCall('element_layout', { element: attachment.id, ...place, stack, holes: attachment.holes }).catch(
        () => undefined,
      );
    }
    pageChanged = false;
  };
  const changed = () => {
    pageChanged = true;
    check();
  };
  const tick = () => {
    check();
    frame = requestAnimationFrame(tick);
  };
  const start = () => {
    globalThis.addEventListener('scroll', changed, { capture: true, passive: true });
    globalThis.addEventListener('resize', changed, { passive: true });
    if (typeof ResizeObserver === 'function') observer = new ResizeObserver(check);
    if (typeof MutationObserver === 'function') {
      // Noted here, handled on the next animation frame: one walk however many changes came.
      mutations = new MutationObserver(() => (pageChanged = true));
      mutations.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    }
    pageChanged = true;
    frame = requestAnimationFrame(tick);
  };
  const stop = () => {
    globalThis.removeEventListener('scroll', changed, { capture: true });
    globalThis.removeEventListener('resize', changed);
    observer?.disconnect();
    observer = null;
    mutations?.disconnect();
    mutations = null;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
  };
  return {
    add(element: HTMLVideoElement, attachment: Attachment) {
      if (watched.size === 0) start();
      watched.set(element, attachment);
      observer?.observe(element);
      check();
    },
    remove(element: HTMLVideoElement) {
      if (!watched.delete(element)) return;
      observer?.unobserve(element);
      if (watched.size === 0) stop();
    },
  };
})();

/** The native stream shown by `element`, if any. */
export function nativeStreamOf(element: HTMLMediaElement): NativeMediaStream | null {
  return attachments.get(element)?.stream ?? null;
}

export function patchMediaElements(): void {
  const proto = HTMLMediaElement.prototype;
  const srcObject = Object.getOwnPropertyDescriptor(proto, 'srcObject');
  const muted = Object.getOwnPropertyDescriptor(proto, 'muted');
  const play = proto.play;
  Object.defineProperty(proto, 'srcObject', {
    configurable: true,
    enumerable: true,
    get(this: HTMLMediaElement) {
      return nativeStreamOf(this) ?? srcObject?.get?.call(this) ?? null;
    },
    set(this: HTMLMediaElement, value: MediaProvider | null) {
      if (value instanceof NativeMediaStream) {
        attach(this, value);
      } else {
        detach(this);
        srcObject?.set?.call(this, value);
      }
    },
  });
  Object.defineProperty(proto, 'muted', {
    configurable: true,
    enumerable: true,
    get(this: HTMLMediaElement) {
      return muted?.get?.call(this) ?? false;
    },
    set(this: HTMLMediaElement, value: boolean) {
      muted?.set?.call(this, value);
      const attachment = attachments.get(this);
      if (attachment)
        mediaCall('element_set_muted', {
          element: attachment.id,
          muted: Boolean(value),
        }).catch(() => undefined);
    },
  });
  proto.play = function (this: HTMLMediaElement) {
    return attachments.has(this) ? Promise.resolve() : play.call(this);
  };
  for (const dimension of ['width', 'height'] as const) {
    const name = dimension === 'width' ? 'videoWidth' : 'videoHeight';
    const native = Object.getOwnPropertyDescriptor(HTMLVideoElement.prototype, name);
    Object.defineProperty(HTMLVideoElement.prototype, name, {
      configurable: true,
      enumerable: true,
      get(this: HTMLVideoElement) {
        const attachment = attachments.get(this);
        return attachment ? attachment[dimension] : ((native?.get?.call(this) as number | undefined) ?? 0);
      },
    });
  }
}

// The picture's size: the first one is the stream's metadata, later changes are resizes.
onMediaEvent('size', (event) => {
  const element = elementsById.get(String(event.element));
  const attachment = element && attachments.get(element);
  if (!attachment) return;
  const width = Number(event.width);
  const height = Number(event.height);
  if (width === attachment.width && height === attachment.height) return;
  const first = attachment.width === 0 && attachment.height === 0;
  attachment.width = width;
  attachment.height = height;
  element.dispatchEvent(new Event(first ? 'loadedmetadata' : 'resize'));
});
