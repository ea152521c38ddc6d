import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { quickCreateChannel } from './quickChannel';
import { jsonResponse, tokenExpiringIn } from '../core/testing/tokens';

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('token', tokenExpiringIn(900));
});
afterEach(() => vi.unstubAllGlobals());

function answerWith(name: string | null, answer: () => Promise<Response>) {
  const alert = vi.fn();
  const fetchMock = vi.fn(answer);
  vi.stubGlobal(
    'prompt',
    vi.fn(() => name),
  );
  vi.stubGlobal('alert', alert);
  vi.stubGlobal('fetch', fetchMock);
  return { alert, fetchMock };
}

describe('quick channel creation', () => {
  it.each([
    ['a cancelled prompt', null, 's1'],
    ['an empty name', '  ', 's1'],
    ['no active server', 'general', null],
  ])('%s sends nothing', async (_case, name, server) => {
    const { fetchMock } = answerWith(name, async () => jsonResponse(201, {}));
    await quickCreateChannel(server);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('posts the name to the active server; a refusal alerts, a network failure does not', async () => {
    const refused = answerWith('general', async () => jsonResponse(403, { error: 'no' }));
    await quickCreateChannel('s1');
    const [url, init] = refused.fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://localhost:3001/api/v1/servers/s1/channels');
    expect(init.body).toBe('{"name":"general"}');
    expect(refused.alert).toHaveBeenCalledWith('Failed to create channel');

    const offline = answerWith('general', async () => Promise.reject(new TypeError('Failed to fetch')));
    await quickCreateChannel('s1');
    expect(offline.alert).not.toHaveBeenCalled();
  });
});
