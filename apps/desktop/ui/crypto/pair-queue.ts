// Serialises every ratchet operation of one (this device, peer device) pair within the window:
// each starts when the previous one has settled, and a failure does not break the chain.

const chains = new Map<string, Promise<unknown>>();

export function runInPairQueue<T>(ownDeviceId: string, peerDeviceId: string, operation: () => Promise<T>): Promise<T> {
  const key = `${ownDeviceId}:${peerDeviceId}`;
  const previous = chains.get(key) ?? Promise.resolve();
  const next = previous.then(operation, operation);
  const settled = next.catch(() => undefined);
  chains.set(key, settled);
  settled.then(() => {
    if (chains.get(key) === settled) chains.delete(key);
  });
  return next;
}

export function clearPairQueues(): void {
  chains.clear();
}
