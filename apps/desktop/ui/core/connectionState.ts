// What the page knows about its gateway connection, and the one status the user is shown for it.
// An open socket is the only thing that counts as connected.

export type ConnectionPhase = 'idle' | 'connecting' | 'open' | 'waiting';

export interface ConnectionState {
  /** idle: no session to connect; waiting: the next attempt is scheduled. */
  phase: ConnectionPhase;
  /** The desktop reports that there is no network. */
  networkDown: boolean;
  /** The connection was lost, or an attempt failed, since the last open: events may have been missed. */
  interrupted: boolean;
}

export type ConnectionEvent = 'attempt' | 'opened' | 'lost' | 'stopped' | 'network-down' | 'network-up';

export const initialConnection: Readonly<ConnectionState> = {
  phase: 'idle',
  networkDown: false,
  interrupted: false,
};

export function nextConnection(state: ConnectionState, event: ConnectionEvent): ConnectionState {
  switch (event) {
    case 'attempt':
      return { ...state, phase: 'connecting' };
    case 'opened':
      return { ...state, phase: 'open', interrupted: false };
    case 'lost':
      return { ...state, phase: 'waiting', interrupted: true };
    case 'stopped':
      return { ...state, phase: 'idle', interrupted: false };
    case 'network-down':
      return { ...state, networkDown: true };
    case 'network-up':
      return { ...state, networkDown: false };
  }
}

export type ConnectionStatus = 'connected' | 'connecting' | 'reconnecting' | 'offline' | 'disconnected';

export function connectionStatus(state: ConnectionState): ConnectionStatus {
  if (state.phase === 'open') return 'connected';
  // A server on this machine still answers without a network, so an open socket outranks this.
  if (state.networkDown) return 'offline';
  if (state.phase === 'idle') return 'disconnected';
  return state.interrupted ? 'reconnecting' : 'connecting';
}

/** The words the footer shows for each status; connected keeps its familiar "Online". */
export const CONNECTION_TEXTS: Readonly<Record<ConnectionStatus, string>> = {
  connected: 'Online',
  connecting: 'Connecting…',
  reconnecting: 'Reconnecting…',
  offline: 'Offline',
  disconnected: 'Not connected',
};

/** Whether the user is offered to try at once instead of waiting for the next attempt. */
export function canRetryNow(status: ConnectionStatus): boolean {
  return status === 'reconnecting' || status === 'offline' || status === 'disconnected';
}
