// The page's one real-time connection to the chat server and the event bus built on it. While a
// session lasts the connection is sought again after every loss, and the page is told when it is
// back so that views can fetch what happened meanwhile (the server does not replay it).
import { derived, get, writable, type Readable } from 'svelte/store';
import {
  DEFAULT_SESSION_ENDED_REASON,
  GATEWAY_HEARTBEAT_EVENT,
  GATEWAY_PATH,
  SESSION_ENDING_CLOSE_CODES,
  STORAGE_KEYS,
} from './constants';
import {
  connectionStatus,
  initialConnection,
  nextConnection,
  type ConnectionEvent,
  type ConnectionStatus,
} from './connectionState';
import type { GatewayEventName, GatewayEvents, GatewayHandler, GatewaySubscriber } from './gatewayEvents';
import { decodeFrames, encodeFrame, type DecodedFrame } from './gatewayFrames';
import { reconnectDelay } from './reconnectPolicy';
import { getGatewayBaseUrl } from './serverUrl';
import { endSession } from './session';
import { readItem } from './storage';
import { SilenceWatch } from './silenceWatch';
import { getValidToken } from './tokens';

/** Any handler, as the listener table stores it; delivery hands each its own event's payload. */
type StoredHandler = (payload: never) => void;

const SOCKET_CONNECTING = 0;
const SOCKET_OPEN = 1;

export class Gateway implements GatewaySubscriber {
  ws: WebSocket | null = null;
  listeners = new Map<string, Set<StoredHandler>>();
  reconnectAttempts = 0;
  connecting = false;

  private readonly connection = writable(initialConnection);
  /** What the user is shown about the connection. */
  readonly status: Readable<ConnectionStatus> = derived(this.connection, connectionStatus);
  private readonly reconnectHandlers = new Set<() => void>();
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  /** Ends the current socket when it stays silent past what the server promised. */
  private silenceWatch: SilenceWatch | null = null;

  /** `random` spreads the later reconnection attempts of many clients apart. */
  constructor(private readonly random: () => number = Math.random) {}

  /** Opens the socket unless one is open or opening; safe to call from every view that mounts. */
  async connect(): Promise<void> {
    if (this.connecting) return;
    if (this.ws && (this.ws.readyState === SOCKET_OPEN || this.ws.readyState === SOCKET_CONNECTING)) return;

    // One attempt at a time: a scheduled one is replaced by this one.
    clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.connecting = true;
    this.record('attempt');
    let token: string | null;
    try {
      token = await getValidToken();
    } catch {
      token = null;
    } finally {
      this.connecting = false;
    }
    if (!token) {
      // A refresh that could not reach the server leaves the session in place: try again later.
      if (readItem(STORAGE_KEYS.refreshToken)) this.attemptReconnect();
      else this.record('stopped');
      return;
    }

    const url = `${getGatewayBaseUrl()}${GATEWAY_PATH}?token=${encodeURIComponent(token)}`;
    let ws: WebSocket;
    try {
      ws = new WebSocket(url);
    } catch (error) {
      // A content policy that refuses the address throws here instead of failing the socket later.
      console.error('WebSocket error:', error);
      this.ws = null;
      this.onDisconnected();
      return;
    }
    this.ws = ws;
    this.silenceWatch?.stop();
    const watch = new SilenceWatch(() => this.silent(ws));
    this.silenceWatch = watch;
    ws.onopen = () => {
      console.log('WebSocket connected');
      this.reconnectAttempts = 0;
      const missedEvents = get(this.connection).interrupted;
      this.record('opened');
      if (missedEvents) for (const handler of [...this.reconnectHandlers]) handler();
    };
    ws.onmessage = (event: MessageEvent) => {
      watch.heard();
      this.receive(event.data);
    };
    ws.onclose = (event: CloseEvent) => {
      watch.stop();
      // The close of a socket this page has already replaced changes nothing.
      if (this.ws !== null && this.ws !== ws) return;
      if (SESSION_ENDING_CLOSE_CODES.includes(event.code)) {
        this.ws = null;
        this.record('stopped');
        endSession(event.reason || DEFAULT_SESSION_ENDED_REASON);
        return;
      }
      this.onDisconnected();
    };
    ws.onerror = (event: Event) => console.error('WebSocket error:', event);
  }

  on<E extends GatewayEventName>(event: E, handler: GatewayHandler<E>): void {
    let handlers = this.listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(event, handlers);
    }
    handlers.add(handler);
  }

  /** Removes one handler, or every handler of the event when none is named. */
  off<E extends GatewayEventName>(event: E, handler?: GatewayHandler<E>): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    if (handler) handlers.delete(handler);
    if (!handler || handlers.size === 0) this.listeners.delete(event);
  }

  /** Delivers an event to local subscribers without touching the network. */
  emit<E extends GatewayEventName>(event: E, payload: GatewayEvents[E]): void {
    this.deliver(event, payload);
  }

  send(type: string, payload: unknown): void {
    if (this.ws && this.ws.readyState === SOCKET_OPEN) {
      this.ws.send(encodeFrame(type, payload));
    } else {
      console.warn('WebSocket is not connected');
    }
  }

  /** Ends the connection for good (sign-out): no further attempt, and the closing socket is not mourned. */
  disconnect(): void {
    clearTimeout(this.retryTimer);
    this.silenceWatch?.stop();
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onclose = null;
      ws.close();
    }
    this.record('stopped');
  }

  /** Schedules the next attempt; there is always one while the session lasts. */
  attemptReconnect(): void {
    clearTimeout(this.retryTimer);
    this.reconnectAttempts += 1;
    this.record('lost');
    this.retryTimer = setTimeout(
      () => {
        this.retryTimer = undefined;
        void this.connect();
      },
      reconnectDelay(this.reconnectAttempts, this.random()),
    );
  }

  /** The user asked, or the window was shown again: try now rather than at the scheduled time. */
  retryNow(): void {
    void this.connect();
  }

  /** The desktop reports the network gone or back; a network that returns is tried at once. */
  networkChanged(online: boolean): void {
    this.record(online ? 'network-up' : 'network-down');
    if (!online) return;
    this.reconnectAttempts = 0;
    void this.connect();
  }

  /**
   * Calls `handler` each time the socket opens after a loss or a failed attempt, when events may
   * have been missed; answers the function that unsubscribes it.
   */
  onReconnect(handler: () => void): () => void {
    this.reconnectHandlers.add(handler);
    return () => this.reconnectHandlers.delete(handler);
  }

  private record(event: ConnectionEvent): void {
    this.connection.update((state) => nextConnection(state, event));
  }

  /** The socket still looks open but the server has not been heard from for too long: it is gone. */
  private silent(ws: WebSocket): void {
    if (this.ws !== ws) return;
    console.warn('WebSocket silent for too long; reconnecting');
    ws.onclose = null;
    ws.onmessage = null;
    ws.close();
    this.ws = null;
    this.onDisconnected();
  }

  private onDisconnected(): void {
    console.log('WebSocket disconnected');
    this.attemptReconnect();
  }

  private receive(data: unknown): void {
    let events: DecodedFrame[] = [];
    try {
      events = decodeFrames(JSON.parse(String(data)));
    } catch (error) {
      console.error('Failed to parse WebSocket message', error);
    }
    // Each event of a batch on its own: a failing handler costs the others nothing.
    for (const { event, payload } of events) {
      if (event === GATEWAY_HEARTBEAT_EVENT)
        this.silenceWatch?.promised((payload as { interval_ms?: unknown })?.interval_ms);
      try {
        this.deliver(event, payload);
      } catch (error) {
        console.error('Failed to parse WebSocket message', error);
      }
    }
  }

  private deliver(event: string, payload: unknown): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    // A handler may unsubscribe itself while the event is delivered. The payload is the frame's
    // as received: handlers test the fields they rely on.
    for (const handler of [...handlers]) handler(payload as never);
  }
}

/** The page-wide gateway, created with the module and never destroyed. */
export const gateway = new Gateway();
