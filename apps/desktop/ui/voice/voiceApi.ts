// The voice channel's REST calls.
import { authFetch, readJsonTolerant } from '../core/api';
import { apiUrl } from '../chat/messageApi';
import type { WireParticipant } from './voiceRules';

export interface VoiceApi {
  /** Takes the seat; answers the others already in the channel. */
  join(channelId: string): Promise<WireParticipant[]>;
  leave(channelId: string): Promise<void>;
  setMuted(channelId: string, muted: boolean): Promise<void>;
  /** The rosters answer's body, or null when the server refused. */
  rosters(serverId: string): Promise<unknown>;
}

async function post(url: string, init: RequestInit = {}): Promise<Response> {
  const response = await authFetch(url, { method: 'POST', ...init });
  if (!response.ok) throw new Error(`Request failed (${response.status})`);
  return response;
}

export const voiceApi: VoiceApi = {
  async join(channelId) {
    const body = await readJsonTolerant(await post(apiUrl('channels', channelId, 'voice', 'join')));
    if (!Array.isArray(body)) throw new Error('Unreadable join answer');
    return body as WireParticipant[];
  },
  async leave(channelId) {
    await post(apiUrl('channels', channelId, 'voice', 'leave'));
  },
  async setMuted(channelId, muted) {
    await post(apiUrl('channels', channelId, 'voice', 'state'), {
      method: 'PATCH',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ muted }),
    });
  },
  async rosters(serverId) {
    const response = await authFetch(apiUrl('servers', serverId, 'voice-rosters'));
    if (!response.ok) return null;
    const text = await response.text();
    return JSON.parse(text) as unknown;
  },
};
