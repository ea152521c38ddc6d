// The server's registry of this account's devices.
import { TIMEOUT_REGISTRY_MS } from './constants';
import { apiPath, bounded, readJson, refusal, send } from './http';

export interface DeviceRecord {
  id: string;
  device_label: string;
  created_at: string;
}

/** Registers a public key under a label; resolves to the device id the server assigned. */
export function registerDevice(publicKey: string, label: string): Promise<string> {
  return bounded(
    (async () => {
      const response = await send(apiPath('users', 'me', 'devices'), {
        method: 'POST',
        body: { public_key: publicKey, device_label: label },
      });
      if (!response.ok) throw await refusal(response, 'Failed to register device');
      const body = (await readJson(response)) as { id?: unknown } | null;
      if (typeof body?.id !== 'string' || !body.id) throw new Error('Failed to register device');
      return body.id;
    })(),
    TIMEOUT_REGISTRY_MS,
    'Timed out registering this device.',
  );
}

export function listDevices(): Promise<DeviceRecord[]> {
  return bounded(
    (async () => {
      const response = await send(apiPath('users', 'me', 'devices'));
      if (!response.ok) throw await refusal(response, 'Failed to fetch devices');
      const body = await readJson(response);
      return Array.isArray(body) ? (body as DeviceRecord[]) : [];
    })(),
    TIMEOUT_REGISTRY_MS,
    'Timed out fetching your devices.',
  );
}

/** Renames a device; an empty label (after trimming) becomes "Unnamed device". */
export async function renameDevice(id: string, label: string): Promise<DeviceRecord> {
  const deviceLabel = label.trim() || 'Unnamed device';
  const response = await send(apiPath('users', 'me', 'devices', id), {
    method: 'PATCH',
    body: { device_label: deviceLabel },
  });
  if (!response.ok) throw await refusal(response, 'Failed to rename device');
  return (await readJson(response)) as DeviceRecord;
}

export async function removeDevice(id: string): Promise<void> {
  const response = await send(apiPath('users', 'me', 'devices', id), { method: 'DELETE' });
  if (!response.ok) throw await refusal(response, 'Failed to remove device');
}
