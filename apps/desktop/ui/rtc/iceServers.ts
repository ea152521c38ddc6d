// ICE servers for every peer connection, voice channels and direct calls alike. The server hands out
// short-lived TURN credentials, so each connection asks afresh; without an answer we still try a
// direct path through one STUN server rather than failing the call.
import { authFetch, readJsonTolerant } from '../core/api';
import { apiUrl } from '../chat/messageApi';

/** Used only when the server's list cannot be had. A build may set its own with VITE_FALLBACK_STUN_URL. */
export const FALLBACK_STUN_URL: string = import.meta.env?.VITE_FALLBACK_STUN_URL || 'stun:stun.tesmora.org:3478';

export async function fetchIceServers(): Promise<RTCIceServer[]> {
  try {
    const response = await authFetch(apiUrl('calls', 'turn-credentials'));
    if (!response.ok) throw new Error(`status ${response.status}`);
    const body = (await readJsonTolerant(response)) as { ice_servers?: unknown } | null;
    if (body === null || typeof body !== 'object') throw new Error('unreadable answer');
    return Array.isArray(body.ice_servers) ? (body.ice_servers as RTCIceServer[]) : [];
  } catch (error) {
    console.warn('Failed to fetch TURN credentials, falling back to STUN only:', error);
    return [{ urls: FALLBACK_STUN_URL }];
  }
}
