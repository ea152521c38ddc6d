// A stand-in for the host's injected bridge, for unit tests of code that calls native commands.
// Commands without a handler are refused the way the host refuses commands outside the window's set.
import type { HostBridge, HostEventSink } from '../bridge';

export type FakeCommand = (args: Record<string, unknown>) => unknown;

export interface FakeHost {
  calls: { command: string; args: Record<string, unknown>; options: Record<string, unknown> }[];
  /** Pushes a host event to the page, as a native service would. */
  deliver(event: string, payload: unknown): void;
  uninstall(): void;
}

export function installFakeHost(commands: Record<string, FakeCommand> = {}): FakeHost {
  let sink: HostEventSink | null = null;
  const fake: FakeHost = {
    calls: [],
    deliver: (event, payload) => sink?.(event, payload),
    uninstall: () => {
      delete (globalThis as { __TESMORA_HOST__?: HostBridge }).__TESMORA_HOST__;
    },
  };
  const bridge: HostBridge = {
    async invoke(command, args, options) {
      fake.calls.push({ command, args, options });
      const handler = commands[command];
      if (!handler) throw new Error(`command "${command}" is not allowed in window "main"`);
      return handler(args);
    },
    setEventSink(next) {
      sink = next;
    },
  };
  (globalThis as { __TESMORA_HOST__?: HostBridge }).__TESMORA_HOST__ = bridge;
  return fake;
}
