// Server calls for prekeys: publishing this device's keys and fetching a peer device's bundle.
import { TIMEOUT_REGISTRY_MS } from './constants';
import { RatchetNotSupportedError } from './errors';
import { apiPath, bounded, readJson, refusal, send } from './http';
import { bundleFromWire, type PrekeyBundle } from './x3dh';

export interface PrekeyUpload {
  key_type: 'signed' | 'one_time';
  public_key: string;
  /** Only signed entries carry a signature; one-time entries leave the member out. */
  signature?: string;
}

export async function uploadSigningKey(deviceId: string, signingPublicKey: string): Promise<void> {
  const response = await send(apiPath('users', 'me', 'devices', deviceId, 'signing-key'), {
    method: 'PUT',
    body: { signing_public_key: signingPublicKey },
  });
  if (!response.ok) throw await refusal(response, "Failed to set this device's signing key");
}

export async function uploadPrekeys(deviceId: string, prekeys: PrekeyUpload[]): Promise<void> {
  const response = await send(apiPath('users', 'me', 'devices', deviceId, 'prekeys'), {
    method: 'POST',
    body: { prekeys },
  });
  if (!response.ok) throw await refusal(response, 'Failed to upload prekeys');
}

export interface PrekeyCounts {
  unconsumedOneTimePrekeys: number;
  hasSignedPrekey: boolean;
}

export async function fetchPrekeyCounts(deviceId: string): Promise<PrekeyCounts> {
  const response = await send(apiPath('users', 'me', 'devices', deviceId, 'prekeys', 'count'));
  if (!response.ok) throw await refusal(response, "Failed to fetch this device's prekey counts");
  const body = (await readJson(response)) as {
    unconsumed_one_time_prekeys?: unknown;
    has_signed_prekey?: unknown;
  } | null;
  return {
    unconsumedOneTimePrekeys: Number(body?.unconsumed_one_time_prekeys ?? 0),
    hasSignedPrekey: body?.has_signed_prekey === true,
  };
}

/** A peer device's bundle; 404 means the device publishes no prekeys (`RatchetNotSupportedError`). */
export function fetchPrekeyBundle(peerDeviceId: string): Promise<PrekeyBundle> {
  return bounded(
    (async () => {
      const response = await send(apiPath('devices', peerDeviceId, 'prekey-bundle'));
      if (response.status === 404) throw new RatchetNotSupportedError();
      if (!response.ok) throw await refusal(response, 'Failed to fetch a prekey bundle');
      const body = await readJson(response);
      if (typeof body !== 'object' || body === null) throw new Error('Failed to fetch a prekey bundle');
      return bundleFromWire(body as Record<string, unknown>);
    })(),
    TIMEOUT_REGISTRY_MS,
    'Timed out fetching a prekey bundle.',
  );
}
