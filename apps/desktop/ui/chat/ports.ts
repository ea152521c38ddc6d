// What the chat units need from the world, passed in so that tests hand them plain fakes: the
// gateway, the device identity, desktop notifications and timers.
import type { GatewaySubscriber } from '../core/gatewayEvents';

export interface GatewayPort extends GatewaySubscriber {
  send(type: string, payload: unknown): void;
  connect(): unknown;
  /** Calls the handler after every reconnection (events may have been missed); answers the undo. */
  onReconnect(handler: () => void): () => void;
}

export interface DeviceKeys {
  deviceId: string;
  privateKey: string;
}

export interface IdentityPort {
  /** Resolves once this device's identity is ready; fails with the set-up failure. */
  whenReady(): Promise<DeviceKeys>;
  /** Follows later changes (a recovered or replaced identity); answers the unsubscribe. */
  follow(listener: (keys: DeviceKeys | null) => void): () => void;
}

export type Notify = (title: string, body: string) => unknown;

export interface Clock {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const systemClock: Clock = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

/** What a view does with its timeline's scroll position on a unit's behalf. */
export interface Scroller {
  /** Scrolls to the end after the next redraw (and again a little later while still there). */
  toEnd(): void;
  nearBottom(): boolean;
  /** Applies a change that adds content above, keeping the visible messages where they are. */
  keepPosition(apply: () => void): Promise<void>;
  /** Brings a message to the middle of the timeline. */
  toMessage(id: string): void;
}
