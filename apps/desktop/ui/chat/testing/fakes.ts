// Plain stand-ins for the chat units' collaborators: a gateway whose events the test delivers,
// a ready device identity, a notification recorder and decryptors the test scripts.
import type { Decryptors } from '../decryptionScheduler.svelte';
import type { CommonDeps } from '../liveDeps';
import { systemClock, type DeviceKeys, type GatewayPort } from '../ports';

export class FakeGateway implements GatewayPort {
  readonly handlers = new Map<string, Set<(payload: never) => void>>();
  readonly sent: { type: string; payload: unknown }[] = [];
  readonly reconnectHandlers = new Set<() => void>();

  on<P>(event: string, handler: (payload: P) => void): void {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler as (payload: never) => void);
    this.handlers.set(event, set);
  }
  off<P>(event: string, handler: (payload: P) => void): void {
    this.handlers.get(event)?.delete(handler as (payload: never) => void);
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
  deliver(event: string, payload: unknown): void {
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
