// The open channel's member-device list: one fetch at a time, a shared follow-up for everyone who
// asked meanwhile, change notices only for a different list, and no answer adopted for a channel
// the view has left.
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceListEntry } from '../crypto/device-lists';
import { MemberDeviceDirectory } from './memberDevices';

const device = (id: string): DeviceListEntry => ({ device_id: id, public_key: `key-${id}` });

/** A fetch whose answers the test hands out one by one, in the order the fetches were made. */
function scriptedFetch() {
  const pending: { channelId: string; answer: (devices: DeviceListEntry[]) => void; fail: (error: Error) => void }[] =
    [];
  const fetch = vi.fn(
    (channelId: string) => new Promise<DeviceListEntry[]>((answer, fail) => pending.push({ channelId, answer, fail })),
  );
  return { fetch, pending };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => vi.restoreAllMocks());

describe('member device directory', () => {
  it('shares one follow-up fetch among everyone asking while a fetch runs, and finds a sender in it', async () => {
    const { fetch, pending } = scriptedFetch();
    const changes: string[][] = [];
    const directory = new MemberDeviceDirectory(fetch, (devices) => changes.push(devices.map((d) => d.device_id)));
    void directory.open('c1');
    const lookups = [directory.findSender('key-new'), directory.findSender('key-new'), directory.findSender('key-a')];
    expect(fetch).toHaveBeenCalledTimes(1);
    pending[0].answer([device('a')]);
    await settle();
    // The first answer may predate the new device: one more fetch, shared by both waiting lookups.
    expect(fetch).toHaveBeenCalledTimes(2);
    pending[1].answer([device('a'), device('new')]);
    expect(await Promise.all(lookups)).toEqual([device('new'), device('new'), device('a')]);
    expect(changes).toEqual([['a'], ['a', 'new']]);

    // A listed sender needs no fetch; the same list again is no change.
    await expect(directory.findSender('key-a')).resolves.toEqual(device('a'));
    const refreshed = directory.refresh();
    pending[2].answer([device('new'), device('a')]);
    await refreshed;
    expect([fetch.mock.calls.length, changes.length]).toEqual([3, 2]);
  });

  it('answers null for a sender that stays unlisted, and a failed fetch keeps the list', async () => {
    const { fetch, pending } = scriptedFetch();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const directory = new MemberDeviceDirectory(fetch, () => undefined);
    void directory.open('c1');
    pending[0].answer([device('a')]);
    await settle();
    const gone = directory.findSender('key-gone');
    pending[1].answer([device('a')]);
    await expect(gone).resolves.toBeNull();

    const failing = directory.findSender('key-other');
    pending[2].fail(new Error('offline'));
    await expect(failing).resolves.toBeNull();
    expect(directory.devices).toEqual([device('a')]);
    expect(warn).toHaveBeenCalledWith('Failed to load channel member devices:', expect.any(Error));
    const strict = directory.refresh();
    pending[3].fail(new Error('offline'));
    await expect(strict).rejects.toThrow('offline');
  });

  it("drops an answer for a channel the view has left, and answers a late refresh with that channel's list", async () => {
    const { fetch, pending } = scriptedFetch();
    const changes: string[][] = [];
    const directory = new MemberDeviceDirectory(fetch, (devices) => changes.push(devices.map((d) => d.device_id)));
    void directory.open('c1');
    const late = directory.refresh();
    void directory.open('c2');
    pending[0].answer([device('old')]);
    await settle();
    expect(directory.devices).toEqual([]);
    // The follow-up asked for while c1 was open still fetches c1, without adopting it.
    expect(pending.map((call) => call.channelId)).toEqual(['c1', 'c2', 'c1']);
    pending[2].answer([device('old')]);
    await expect(late).resolves.toEqual([device('old')]);
    pending[1].answer([device('b')]);
    await settle();
    expect(directory.devices).toEqual([device('b')]);
    expect(changes).toEqual([['b']]);
  });
});
