// The page's line to the native media service: commands "plugin:media|<name>" and the event stream
// "tesmora://media". Native failures arrive as "<name>: <message>" and become errors carrying the
// DOMException name browsers use, so callers' error handling works unchanged.
import { invokeHostCommand } from '../bridge';
import { listenHostEvent } from '../events';

export const MEDIA_COMMAND_PREFIX = 'plugin:media|';
export const MEDIA_EVENT = 'tesmora://media';

export interface MediaEvent {
  kind: 'pc' | 'track' | 'analyser' | 'size';
  [field: string]: unknown;
}

type MediaEventHandler = (event: MediaEvent) => void;

const handlers = new Map<MediaEvent['kind'], MediaEventHandler>();
let listening: Promise<unknown> | null = null;

/** Routes native events of one kind to `handler` (one handler per kind). */
export function onMediaEvent(kind: MediaEvent['kind'], handler: MediaEventHandler): void {
  handlers.set(kind, handler);
}

export function dispatchMediaEvent(event: MediaEvent): void {
  handlers.get(event.kind)?.(event);
}

/**
 * Starts listening to the native service's events and releases whatever an earlier page (before a
 * reload) left open in the host. Every command waits for both, so nothing of this page is released.
 */
export function startMediaEvents(): Promise<unknown> {
  listening ??= listenHostEvent<MediaEvent>(MEDIA_EVENT, dispatchMediaEvent).then(() =>
    invokeHostCommand(MEDIA_COMMAND_PREFIX + 'release_all'),
  );
  return listening;
}

/** An error as browsers raise it: a DOMException with `name` set. */
export function domError(name: string, message: string): Error {
  if (typeof DOMException === 'function') return new DOMException(message, name);
  return Object.assign(new Error(message), { name });
}

/** "NotAllowedError: Permission denied" -> DOMException NotAllowedError; other texts -> OperationError. */
export function nativeError(error: unknown): Error {
  const text = error instanceof Error ? error.message : String(error);
  const match = /^([A-Za-z]+Error): (.*)$/s.exec(text);
  return match ? domError(match[1], match[2]) : domError('OperationError', text);
}

export async function mediaCall<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  await startMediaEvents();
  try {
    return await invokeHostCommand<T>(MEDIA_COMMAND_PREFIX + name, args);
  } catch (error) {
    throw nativeError(error);
  }
}

/** Base64 text to bytes (analyser frames). */
export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
