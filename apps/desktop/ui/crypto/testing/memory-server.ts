// The chat server's key directory and session-backup service, in memory and behind `fetch`: what
// several simulated devices need to publish prekeys, start sessions with each other, back sessions
// up and keep the ledger of consumed skipped keys. Answers follow the wire formats exactly.
import { FakeApi, type Answer, type RecordedRequest } from './fake-api';

interface PublishedDevice {
  identityPublicKey: string;
  signingPublicKey: string | null;
  signedPrekey: { publicKey: string; signature: string } | null;
  oneTimePrekeys: string[];
}

interface Backup {
  pickle_ciphertext: unknown;
  pickle_nonce: unknown;
  updated_at: string;
}

type Body = Record<string, unknown>;

export class MemoryKeyServer {
  readonly devices = new Map<string, PublishedDevice>();
  readonly backups = new Map<string, Backup>();
  readonly ledgers = new Map<string, Body[]>();
  private stamps = 0;

  constructor(readonly api = new FakeApi()) {
    api
      .on('PUT /api/v1/users/me/devices/*', (r) => this.setSigningKey(r))
      .on('POST /api/v1/users/me/devices/*', (r) => this.uploadPrekeys(r))
      .on('GET /api/v1/users/me/devices/*', (r) => this.counts(r))
      .on('GET /api/v1/devices/*', (r) => this.bundle(r))
      .on('GET /api/v1/ratchet-sessions/*', (r) => this.readBackupOrLedger(r))
      .on('PUT /api/v1/ratchet-sessions/*', (r) => this.writeBackup(r))
      .on('POST /api/v1/ratchet-sessions/*', (r) => this.report(r));
  }

  /** Registers a device, as the registry does when it is created. */
  register(deviceId: string, identityPublicKey: string): void {
    this.devices.set(deviceId, { identityPublicKey, signingPublicKey: null, signedPrekey: null, oneTimePrekeys: [] });
  }

  private segments(request: RecordedRequest): string[] {
    return request.path.split('/').slice(3).map(decodeURIComponent);
  }

  private device(request: RecordedRequest): PublishedDevice | undefined {
    return this.devices.get(this.segments(request)[3]);
  }

  private setSigningKey(request: RecordedRequest): Answer {
    const device = this.device(request);
    if (!device) return { status: 404 };
    device.signingPublicKey = (request.body as Body).signing_public_key as string;
    return { status: 200, body: {} };
  }

  private uploadPrekeys(request: RecordedRequest): Answer {
    const device = this.device(request);
    if (!device) return { status: 404 };
    for (const prekey of (request.body as { prekeys: Body[] }).prekeys) {
      if (prekey.key_type === 'signed') {
        device.signedPrekey = { publicKey: prekey.public_key as string, signature: prekey.signature as string };
      } else {
        device.oneTimePrekeys.push(prekey.public_key as string);
      }
    }
    return { status: 201, body: {} };
  }

  private counts(request: RecordedRequest): Answer {
    const device = this.device(request);
    if (!device) return { status: 404 };
    return {
      status: 200,
      body: { unconsumed_one_time_prekeys: device.oneTimePrekeys.length, has_signed_prekey: !!device.signedPrekey },
    };
  }

  private bundle(request: RecordedRequest): Answer {
    const deviceId = this.segments(request)[1];
    const device = this.devices.get(deviceId);
    if (!device?.signedPrekey || !device.signingPublicKey) return { status: 404, body: { error: 'No prekeys' } };
    const oneTime = device.oneTimePrekeys.shift() ?? null;
    return {
      status: 200,
      body: {
        device_id: deviceId,
        identity_public_key: device.identityPublicKey,
        identity_signing_public_key: device.signingPublicKey,
        signed_prekey_public_key: device.signedPrekey.publicKey,
        signed_prekey_signature: device.signedPrekey.signature,
        one_time_prekey_id: oneTime,
        one_time_prekey_public_key: oneTime,
      },
    };
  }

  private pairKey(request: RecordedRequest): string {
    const [, device, peer] = this.segments(request);
    return `${device}/${peer}`;
  }

  private readBackupOrLedger(request: RecordedRequest): Answer {
    const key = this.pairKey(request);
    if (request.path.endsWith('/consumed-skipped-keys')) return { status: 200, body: this.ledgers.get(key) ?? [] };
    const backup = this.backups.get(key);
    return backup ? { status: 200, body: backup } : { status: 404, body: { error: 'No session' } };
  }

  private writeBackup(request: RecordedRequest): Answer {
    const key = this.pairKey(request);
    const body = request.body as Body;
    if ((this.backups.get(key)?.updated_at ?? null) !== body.expected_updated_at) {
      return { status: 403, body: { error: 'Conflict' } };
    }
    this.stamps += 1;
    const backup = {
      pickle_ciphertext: body.pickle_ciphertext,
      pickle_nonce: body.pickle_nonce,
      updated_at: `v${this.stamps}`,
    };
    this.backups.set(key, backup);
    return { status: 200, body: backup };
  }

  private report(request: RecordedRequest): Answer {
    const key = this.pairKey(request);
    this.ledgers.set(key, [...(this.ledgers.get(key) ?? []), request.body as Body]);
    return { status: 201, body: {} };
  }
}
