// Passes on what the desktop knows: a network that comes back, or a window shown again, is a
// reason to try the gateway at once instead of waiting out its back-off.

export interface ConnectivityListener {
  networkChanged(online: boolean): void;
  retryNow(): void;
}

type NetworkSource = EventTarget & { navigator: { onLine: boolean } };
type VisibilitySource = EventTarget & { visibilityState: string };

/** `win` carries the network events, `doc` the visibility changes; answers the unsubscribe. */
export function watchConnectivity(
  gateway: ConnectivityListener,
  win: NetworkSource,
  doc: VisibilitySource,
): () => void {
  const online = () => gateway.networkChanged(true);
  const offline = () => gateway.networkChanged(false);
  const shown = () => {
    if (doc.visibilityState === 'visible') gateway.retryNow();
  };
  if (!win.navigator.onLine) offline();
  win.addEventListener('online', online);
  win.addEventListener('offline', offline);
  doc.addEventListener('visibilitychange', shown);
  return () => {
    win.removeEventListener('online', online);
    win.removeEventListener('offline', offline);
    doc.removeEventListener('visibilitychange', shown);
  };
}
