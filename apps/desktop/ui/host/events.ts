// Events pushed by the host (native services) to the page. The host only evaluates a delivery when
// the page has announced a listener for that event name.
import { HostCommandError, hostBridge, invokeHostCommand } from './bridge';

type Handler = (payload: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
let sinkInstalled = false;

function deliver(event: string, payload: unknown): void {
  for (const handler of [...(handlers.get(event) ?? [])]) {
    try {
      handler(payload);
    } catch (error) {
      console.warn(`Host event handler for "${event}" failed:`, error);
    }
  }
}

/** Calls `handler` with each payload of `event`; resolves to the function that stops listening. */
export async function listenHostEvent<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => Promise<void>> {
  const bridge = hostBridge();
  if (!bridge) throw new HostCommandError(`The desktop host is not available (event "${event}")`);
  if (!sinkInstalled) {
    bridge.setEventSink(deliver);
    sinkInstalled = true;
  }
  const wrapped: Handler = (payload) => handler(payload as T);
  let listeners = handlers.get(event);
  const first = !listeners;
  if (!listeners) {
    listeners = new Set();
    handlers.set(event, listeners);
  }
  listeners.add(wrapped);
  if (first) {
    try {
      await invokeHostCommand('plugin:event|listen', { event });
    } catch (error) {
      forget(event, wrapped);
      throw error;
    }
  }
  return async () => {
    if (forget(event, wrapped)) await invokeHostCommand('plugin:event|unlisten', { event });
  };
}

/** Emits `event` through the host, which hands it to the page's listeners. */
export async function emitHostEvent(event: string, payload: unknown = null): Promise<void> {
  await invokeHostCommand('plugin:event|emit', { event, payload });
}

// Removes one handler; true when it was the last one for the event.
function forget(event: string, handler: Handler): boolean {
  const listeners = handlers.get(event);
  if (!listeners?.delete(handler) || listeners.size > 0) return false;
  handlers.delete(event);
  return true;
}
