// The page's one real-time connection to the chat server and the event bus built on it.
import {
  DEFAULT_SESSION_ENDED_REASON,
  GATEWAY_MAX_RECONNECT_ATTEMPTS,
  GATEWAY_PATH,
  GATEWAY_RECONNECT_STEP_MS,
  SESSION_ENDING_CLOSE_CODES,
} from './constants';
import { decodeFrame, encodeFrame } from './gatewayFrames';
import { getGatewayBaseUrl } from './serverUrl';
import { endSession } from './session';
import { getValidToken } from './tokens';

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- payload shapes belong to each event's handler
export type GatewayHandler<P = any> = (payload: P) => void;

const SOCKET_CONNECTING = 0;
const SOCKET_OPEN = 1;

export class Gateway {
  ws: WebSocket | null = null;
  listeners = new Map<string, Set<GatewayHandler>>();
  reconnectAttempts = 0;
  maxReconnectAttempts = GATEWAY_MAX_RECONNECT_ATTEMPTS;
  connecting = false;

  /** Opens the socket unless one is open or opening; safe to call from every view that mounts. */
  async connect(): Promise<void> {
    if (this.connecting) return;
    if (this.ws && (this.ws.readyState === SOCKET_OPEN || this.ws.readyState === SOCKET_CONNECTING)) return;

    this.connecting = true;
    let token: string | null;
    try {
      token = await getValidToken();
    } catch {
      token = null;
    } finally {
      this.connecting = false;
    }
    if (!token) return;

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
    ws.onopen = () => {
      console.log('WebSocket connected');
      this.reconnectAttempts = 0;
    };
    ws.onmessage = (event: MessageEvent) => this.receive(event.data);
    ws.onclose = (event: CloseEvent) => {
      if (SESSION_ENDING_CLOSE_CODES.includes(event.code)) {
        this.ws = null;
        endSession(event.reason || DEFAULT_SESSION_ENDED_REASON);
        return;
      }
      this.onDisconnected();
    };
    ws.onerror = (event: Event) => console.error('WebSocket error:', event);
  }

  on<P>(event: string, handler: GatewayHandler<P>): void {
    let handlers = this.listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(event, handlers);
    }
    handlers.add(handler);
  }

  /** Removes one handler, or every handler of the event when none is named. */
  off<P>(event: string, handler?: GatewayHandler<P>): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    if (handler) handlers.delete(handler);
    if (!handler || handlers.size === 0) this.listeners.delete(event);
  }

  /** Delivers an event to local subscribers without touching the network. */
  emit(event: string, payload: unknown): void {
    this.deliver(event, payload);
  }

  send(type: string, payload: unknown): void {
    if (this.ws && this.ws.readyState === SOCKET_OPEN) {
      this.ws.send(encodeFrame(type, payload));
    } else {
      console.warn('WebSocket is not connected');
    }
  }

  disconnect(): void {
    const ws = this.ws;
    this.ws = null;
    ws?.close();
  }

  attemptReconnect(): void {
    if (this.reconnectAttempts >= this.maxReconnectAttempts) return;
    this.reconnectAttempts += 1;
    setTimeout(() => void this.connect(), GATEWAY_RECONNECT_STEP_MS * this.reconnectAttempts);
  }

  private onDisconnected(): void {
    console.log('WebSocket disconnected');
    this.attemptReconnect();
  }

  private receive(data: unknown): void {
    try {
      const frame = decodeFrame(JSON.parse(String(data)));
      if (frame) this.deliver(frame.event, frame.payload);
    } catch (error) {
      console.error('Failed to parse WebSocket message', error);
    }
  }

  private deliver(event: string, payload: unknown): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    // A handler may unsubscribe itself while the event is delivered.
    for (const handler of [...handlers]) handler(payload);
  }
}

/** The page-wide gateway, created with the module and never destroyed. */
export const gateway = new Gateway();
