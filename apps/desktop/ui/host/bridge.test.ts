import { afterEach, describe, expect, it } from 'vitest';
import { HostCommandError, invokeHostCommand } from './bridge';
import { installFakeHost, type FakeHost } from './testing/fakeHost';

describe('invokeHostCommand', () => {
  let host: FakeHost | undefined;
  afterEach(() => host?.uninstall());

  it('forwards the command, its arguments (default empty) and options, and answers the result', async () => {
    host = installFakeHost({ get_gauge_stats: () => ({ process_count: 3 }) });
    await expect(invokeHostCommand('get_gauge_stats')).resolves.toEqual({ process_count: 3 });
    await invokeHostCommand('get_gauge_stats', { a: 1 }, { headers: { x: 'y' } });
    expect(host.calls).toEqual([
      { command: 'get_gauge_stats', args: {}, options: {} },
      { command: 'get_gauge_stats', args: { a: 1 }, options: { headers: { x: 'y' } } },
    ]);
  });

  it('rejects with HostCommandError carrying the host message', async () => {
    host = installFakeHost();
    const failure = await invokeHostCommand('plugin:fs|read').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(HostCommandError);
    expect(failure).toMatchObject({
      name: 'HostCommandError',
      message: 'command "plugin:fs|read" is not allowed in window "main"',
    });
  });

  it('rejects when the page runs outside the desktop host', async () => {
    await expect(invokeHostCommand('get_gauge_stats')).rejects.toThrow(
      new HostCommandError('The desktop host is not available (command "get_gauge_stats")'),
    );
  });
});
