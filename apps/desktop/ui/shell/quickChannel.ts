// Creating a channel from a one-line prompt; the new channel arrives through the gateway.
import { apiPath, authFetch, authHeaders } from '../core/http';
import { getServerUrl } from '../core/serverUrl';

export async function quickCreateChannel(serverId: string | null): Promise<void> {
  const name = globalThis.prompt('Enter channel name:');
  if (!name || !name.trim() || !serverId) return;
  let response: Response;
  try {
    response = await authFetch(`${getServerUrl()}${apiPath('servers', serverId, 'channels')}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...authHeaders() },
      body: JSON.stringify({ name }),
    });
  } catch {
    return;
  }
  if (!response.ok) globalThis.alert('Failed to create channel');
}
