// Media elements showing native streams: `srcObject` attaches the element to the native service,
// which plays its audio (honouring the element's `muted`) and sends its video as pictures that the
// element shows in its own box with its own fit. A played element that leaves the document stops,
// as browsers pause it.
import { mediaCall, onMediaEvent } from './native';
import { NativeMediaStream } from './tracks';

interface Attachment {
  id: string;
  stream: NativeMediaStream;
  wasConnected: boolean;
  refresh: () => void;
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
  };
  stream.addEventListener('addtrack', send);
  stream.addEventListener('removetrack', send);
  attachments.set(element, attachment);
  elementsById.set(id, element);
  void send();
  removalWatch ??= setInterval(checkRemovals, REMOVAL_CHECK_MS);
}

function detach(element: HTMLMediaElement): void {
  const attachment = attachments.get(element);
  if (!attachment) return;
  attachments.delete(element);
  elementsById.delete(attachment.id);
  attachment.stream.removeEventListener('addtrack', attachment.refresh);
  attachment.stream.removeEventListener('removetrack', attachment.refresh);
  if (element instanceof HTMLVideoElement) element.removeAttribute('poster');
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
}

// Each picture replaces the element's poster, which the engine draws in the element's box with
// the element's object-fit.
onMediaEvent('frame', (event) => {
  const element = elementsById.get(String(event.element));
  if (element instanceof HTMLVideoElement) element.poster = `data:image/jpeg;base64,${String(event.data)}`;
});
