import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from './testing/fakeHost';

// The listener registry is per page, so each test gets a fresh module.
async function freshEvents() {
  vi.resetModules();
  return import('./events');
}

describe('host events', () => {
  let host: FakeHost;
  beforeEach(() => {
    host = installFakeHost({
      'plugin:event|listen': () => null,
      'plugin:event|unlisten': () => null,
      'plugin:event|emit': ({ event, payload }) => host.deliver(event as string, payload),
    });
  });
  afterEach(() => host.uninstall());

  it('announces each event name once and stops when the last handler leaves', async () => {
    const { listenHostEvent } = await freshEvents();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listenHostEvent('tick', first);
    const stopSecond = await listenHostEvent('tick', second);
    host.deliver('tick', 1);
    host.deliver('other', 2);
    await stopFirst();
    host.deliver('tick', 3);
    await stopSecond();
    host.deliver('tick', 4);

    expect(first.mock.calls).toEqual([[1]]);
    expect(second.mock.calls).toEqual([[1], [3]]);
    expect(host.calls.map((call) => [call.command, call.args])).toEqual([
      ['plugin:event|listen', { event: 'tick' }],
      ['plugin:event|unlisten', { event: 'tick' }],
    ]);
  });

  it('round-trips an emitted event and isolates a failing handler', async () => {
    const { emitHostEvent, listenHostEvent } = await freshEvents();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const received = vi.fn();
    await listenHostEvent('ping', () => {
      throw new Error('boom');
    });
    await listenHostEvent('ping', received);
    await emitHostEvent('ping', { n: 1 });
    expect(received).toHaveBeenCalledWith({ n: 1 });
    expect(warn).toHaveBeenCalledWith('Host event handler for "ping" failed:', new Error('boom'));
  });

  it('drops the handler when the host refuses to listen', async () => {
    host.uninstall();
    host = installFakeHost();
    const { listenHostEvent } = await freshEvents();
    const handler = vi.fn();
    await expect(listenHostEvent('tick', handler)).rejects.toThrow('is not allowed');
    host.deliver('tick', 1);
    expect(handler).not.toHaveBeenCalled();
  });
});
