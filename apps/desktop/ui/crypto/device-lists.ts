// The device lists that feed the fan-out: a conversation's participants and a channel's members.
import { TIMEOUT_REGISTRY_MS } from './constants';
import { apiPath, bounded, readJson, refusal, send } from './http';

export interface DeviceListEntry {
  device_id: string;
  public_key: string;
  /** Conversation lists only: the device belongs to the signed-in user. */
  is_me?: boolean;
}

function fetchDeviceList(path: string, fallback: string, timeoutMessage: string): Promise<DeviceListEntry[]> {
  return bounded(
    (async () => {
      const response = await send(path);
      if (!response.ok) throw await refusal(response, fallback);
      const body = await readJson(response);
      return Array.isArray(body) ? (body as DeviceListEntry[]) : [];
    })(),
    TIMEOUT_REGISTRY_MS,
    timeoutMessage,
  );
}

export function fetchParticipantDevices(conversationId: string): Promise<DeviceListEntry[]> {
  return fetchDeviceList(
    apiPath('conversations', conversationId, 'participant-devices'),
    'Failed to fetch participant devices',
    "Timed out fetching the other participant's devices.",
  );
}

export function fetchChannelMemberDevices(channelId: string): Promise<DeviceListEntry[]> {
  return fetchDeviceList(
    apiPath('channels', channelId, 'member-devices'),
    'Failed to fetch channel member devices',
    "Timed out fetching this channel's member devices.",
  );
}
