// The member devices of the open channel. Fetched when the channel opens and fetched again when a
// message names a sender device the list does not hold, when the channel's membership changes, or
// when a send is refused for a changed device set. One fetch runs at a time per open channel, and
// an ask is answered by the first fetch that began after it: everyone who asks while a fetch runs
// shares one follow-up. Whoever holds the directory hears of each change of the list (and sends
// with the fresh list).
import type { DeviceListEntry } from '../crypto/device-lists';

export type FetchMemberDevices = (channelId: string) => Promise<DeviceListEntry[]>;

const FAILED_LOAD_LOG = 'Failed to load channel member devices:';

function sameDevices(a: readonly DeviceListEntry[], b: readonly DeviceListEntry[]): boolean {
  if (a.length !== b.length) return false;
  const listed = new Set(a.map((device) => `${device.device_id}\n${device.public_key}`));
  return b.every((device) => listed.has(`${device.device_id}\n${device.public_key}`));
}

export class MemberDeviceDirectory {
  private list: readonly DeviceListEntry[] = [];
  private channelId: string | null = null;
  /** Bumped when another channel opens: answers for an older number are not adopted. */
  private generation = 0;
  private running: Promise<readonly DeviceListEntry[]> | null = null;
  private queued: Promise<readonly DeviceListEntry[]> | null = null;
  /** Fetches begun so far; an ask made at count k is answered by fetch k + 1 or later. */
  private started = 0;
  private runningNumber = 0;

  constructor(
    private readonly fetchDevices: FetchMemberDevices,
    private readonly onChange: (devices: readonly DeviceListEntry[]) => void,
  ) {}

  get devices(): readonly DeviceListEntry[] {
    return this.list;
  }

  /** Forgets the previous channel's list and loads this one's; a failure leaves the list empty. */
  open(channelId: string): Promise<void> {
    this.generation += 1;
    this.channelId = channelId;
    this.running = null;
    this.queued = null;
    if (this.list.length > 0) {
      this.list = [];
      this.onChange(this.list);
    }
    return this.refreshQuietly();
  }

  /**
   * A list fetched after this call was made. Fails when the fetch does (the list stays as it was);
   * a channel switch meanwhile answers with the list of the channel this was asked for.
   */
  refresh(): Promise<readonly DeviceListEntry[]> {
    return this.fetchAfter(this.started);
  }

  private fetchAfter(askedAt: number): Promise<readonly DeviceListEntry[]> {
    if (!this.running) return this.start();
    if (this.runningNumber > askedAt) return this.running;
    if (!this.queued) {
      const generation = this.generation;
      const channelId = this.channelId;
      const after = () => {
        if (generation !== this.generation) return channelId ? this.fetchDevices(channelId) : Promise.resolve([]);
        this.queued = null;
        return this.running ?? this.start();
      };
      this.queued = this.running.then(after, after);
    }
    return this.queued;
  }

  /** Refreshes for a reason of its own (membership changed); a failure is only logged. */
  refreshQuietly(): Promise<void> {
    return this.refresh().then(
      () => undefined,
      (error: unknown) => console.warn(FAILED_LOAD_LOG, error),
    );
  }

  /**
   * The listed device with this identity key. When none is, the fetch already running may bring it
   * (the message arrived before the ask); otherwise one fetch begun after the ask decides.
   */
  async findSender(publicKey: string): Promise<DeviceListEntry | null> {
    const find = (devices: readonly DeviceListEntry[]) => devices.find((device) => device.public_key === publicKey);
    const listed = find(this.list);
    if (listed) return listed;
    const askedAt = this.started;
    try {
      const running = this.running && (await this.running.catch(() => null));
      return (running && find(running)) || find(await this.fetchAfter(askedAt)) || null;
    } catch (error) {
      console.warn(FAILED_LOAD_LOG, error);
      return null;
    }
  }

  private start(): Promise<readonly DeviceListEntry[]> {
    const generation = this.generation;
    const channelId = this.channelId;
    if (channelId === null) return Promise.resolve(this.list);
    this.started += 1;
    this.runningNumber = this.started;
    const run = this.fetchDevices(channelId)
      .then((fresh) => {
        if (generation === this.generation) this.adopt(fresh);
        return fresh;
      })
      .finally(() => {
        if (this.running === run) this.running = null;
      });
    this.running = run;
    return run;
  }

  private adopt(fresh: readonly DeviceListEntry[]): void {
    if (sameDevices(this.list, fresh)) return;
    this.list = fresh;
    this.onChange(fresh);
  }
}
