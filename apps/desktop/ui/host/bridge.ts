// The page's single entry to native commands. The host injects its end of the bridge
// (globalThis.__TESMORA_HOST__) before the page's own scripts run; every call is checked against the
// window's capability set on the native side, and a refusal or a native failure rejects the promise.

export type HostEventSink = (event: string, payload: unknown) => void;

/** The injected bridge as the host provides it. */
export interface HostBridge {
  invoke(command: string, args: Record<string, unknown>, options: Record<string, unknown>): Promise<unknown>;
  setEventSink(sink: HostEventSink | null): void;
}

export class HostCommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'HostCommandError';
  }
}

export function hostBridge(): HostBridge | undefined {
  return (globalThis as { __TESMORA_HOST__?: HostBridge }).__TESMORA_HOST__;
}

export async function invokeHostCommand<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  options?: Record<string, unknown>,
): Promise<T> {
  const bridge = hostBridge();
  if (!bridge) throw new HostCommandError(`The desktop host is not available (command "${command}")`);
  try {
    return (await bridge.invoke(command, args, options ?? {})) as T;
  } catch (error) {
    if (error instanceof HostCommandError) throw error;
    throw new HostCommandError(error instanceof Error ? error.message : String(error));
  }
}
