// Plain stand-ins for the chat units' collaborators: a gateway whose events the test delivers,
// a ready device identity, a notification recorder and decryptors the test scripts.
import type { GatewayEventName, GatewayEvents, GatewayHandler } from '../../core/gatewayEvents';
import type { Decryptors } from '../decryptionScheduler.svelte';
import type { CommonDeps } from '../liveDeps';
import { systemClock, type DeviceKeys, type GatewayPort } from '../ports';

export class FakeGateway implements GatewayPort {
  readonly handlers = new Map<string, Set<(payload: never) => void>>();
  readonly sent: { type: string; payload: unknown }[] = [];
  readonly reconnectHandlers = new Set<() => void>();

  on<E extends GatewayEventName>(event: E, handler: GatewayHandler<E>): void {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
  }
  off<E extends GatewayEventName>(event: E, handler: GatewayHandler<E>): void {
    this.handlers.get(event)?.delete(handler);
  }
  send(type: string, payload: unknown): void {
    this.sent.push({ type, payload });
  }
  connect(): void {}
  onReconnect(handler: () => void): () => void {
    this.reconnectHandlers.add(handler);
    return () => this.reconnectHandlers.delete(handler);
  }
  reconnect(): void {
    for (const handler of [...this.reconnectHandlers]) handler();
  }
  deliver<E extends GatewayEventName>(event: E, payload: GatewayEvents[E]): void {
    for (const handler of this.handlers.get(event) ?? []) handler(payload as never);
  }
}

export const OWN_KEYS: DeviceKeys = { deviceId: 'dev-me', privateKey: 'key' };

export interface FakeCommon extends CommonDeps {
  gateway: FakeGateway;
  notified: [string, string][];
  decryptors: Decryptors;
}

/** Common collaborators; decryption does nothing unless the test replaces the decryptors. */
export function fakeCommonDeps(keys: DeviceKeys = OWN_KEYS): FakeCommon {
  const notified: [string, string][] = [];
  return {
    gateway: new FakeGateway(),
    identity: { whenReady: async () => keys, follow: () => () => undefined },
    notify: (title, body) => void notified.push([title, body]),
    notified,
    clock: systemClock,
    decryptors: { decryptRatchetText: async () => 'settled', decryptAttachment: async () => 'settled' },
  };
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
