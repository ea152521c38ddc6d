// The server rail and its create-or-join dialog against scripted server answers.
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { gateway } from '../core/gateway';
import ServerRail from './ServerRail.svelte';

type Answer = { status: number; body?: unknown };
let routes: Record<string, Answer>;
let requests: string[];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('tesmora_server_url', 'http://chat.test');
  routes = {};
  requests = [];
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const line = `${init?.method ?? 'GET'} ${new URL(String(input)).pathname}`;
    requests.push(line);
    const answer = routes[line] ?? { status: 404, body: { error: 'Not found' } };
    return new Response(answer.body === undefined ? null : JSON.stringify(answer.body), { status: answer.status });
  });
});

afterEach(() => vi.restoreAllMocks());

const button = (name: string) => screen.getByRole('button', { name: (accessible) => accessible === name });

function mountRail() {
  const onserverSelected = vi.fn();
  const onopenAccountSettings = vi.fn();
  render(ServerRail, { onserverSelected, onopenAccountSettings });
  return { onserverSelected, onopenAccountSettings };
}

describe('server rail', () => {
  it('selects the first server, and nothing when there is none', async () => {
    routes['GET /api/v1/servers'] = {
      status: 200,
      body: [
        { id: 's1', name: 'alpha' },
        { id: 's2', name: 'beta' },
      ],
    };
    const { onserverSelected } = mountRail();
    await screen.findByRole('button', { name: 'alpha' });
    expect(onserverSelected.mock.calls).toEqual([['s1']]);
    expect(button('alpha').textContent?.trim()).toBe('A');
  });

  it('selects nothing for an empty list', async () => {
    routes['GET /api/v1/servers'] = { status: 200, body: [] };
    const { onserverSelected } = mountRail();
    await waitFor(() => expect(document.querySelector('.placeholder')).toBeNull());
    expect(onserverSelected).not.toHaveBeenCalled();
  });

  it('after a reconnection lists the servers again: a failed start selects the first, a server left meanwhile goes', async () => {
    const reconnected: (() => void)[] = [];
    vi.spyOn(gateway, 'onReconnect').mockImplementation((handler) => {
      reconnected.push(handler);
      return () => true;
    });
    const removals: unknown[] = [];
    const removed = (event: unknown) => removals.push(event);
    gateway.on('removed_from_server', removed);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    routes['GET /api/v1/servers'] = { status: 503, body: { error: 'Starting' } };
    const { onserverSelected } = mountRail();
    await waitFor(() => expect(document.querySelector('.placeholder')).toBeNull());

    routes['GET /api/v1/servers'] = {
      status: 200,
      body: [
        { id: 's1', name: 'alpha' },
        { id: 's2', name: 'beta' },
      ],
    };
    reconnected.forEach((handler) => handler());
    await screen.findByRole('button', { name: 'beta' });
    routes['GET /api/v1/servers'] = { status: 200, body: [{ id: 's2', name: 'beta' }] };
    reconnected.forEach((handler) => handler());
    await waitFor(() => expect(screen.queryByRole('button', { name: 'alpha' })).toBeNull());
    gateway.off('removed_from_server', removed);
    expect(onserverSelected.mock.calls).toEqual([['s1']]);
    expect(removals).toEqual([{ server_id: 's1', server_name: 'alpha' }]);
  });

  it('opens an already joined server from an invite without a second button', async () => {
    routes['GET /api/v1/servers'] = { status: 200, body: [{ id: 's1', name: 'alpha' }] };
    routes['GET /api/v1/invites/CODE%201'] = {
      status: 200,
      body: { code: 'C1', server_name: 'alpha', member_count: 1, already_member: true },
    };
    routes['POST /api/v1/invites/C1'] = { status: 200, body: { id: 's1', name: 'alpha' } };
    const { onserverSelected } = mountRail();
    await screen.findByRole('button', { name: 'alpha' });
    await fireEvent.click(button('Create or join a server'));
    await fireEvent.click(screen.getByRole('tab', { name: 'Join' }));
    await fireEvent.click(button('Look up'));
    expect(requests).not.toContain('GET /api/v1/invites/');
    await fireEvent.input(screen.getByLabelText('Invite code or link'), { target: { value: '  CODE 1 ' } });
    await fireEvent.click(button('Look up'));
    await screen.findByText('1 member · you are already a member');
    await fireEvent.click(button('Open'));
    await waitFor(() => expect(onserverSelected).toHaveBeenLastCalledWith('s1'));
    expect(screen.getAllByRole('button', { name: 'alpha' })).toHaveLength(1);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it("shows the server's refusal, and offers settings when the e-mail is unverified", async () => {
    routes['GET /api/v1/servers'] = { status: 200, body: [] };
    routes['GET /api/v1/invites/X'] = { status: 200, body: { code: 'X', server_name: 'gamma', member_count: 2 } };
    routes['POST /api/v1/invites/X'] = { status: 403, body: { error: 'Verify your email first' } };
    routes['POST /api/v1/servers'] = { status: 400 };
    const { onopenAccountSettings } = mountRail();
    await fireEvent.click(button('Create or join a server'));
    await fireEvent.input(screen.getByLabelText('Server Name'), { target: { value: 'delta' } });
    await fireEvent.click(button('Create'));
    await screen.findByText('> Failed to create server');

    await fireEvent.click(screen.getByRole('tab', { name: 'Join' }));
    await fireEvent.input(screen.getByLabelText('Invite code or link'), { target: { value: 'X' } });
    await fireEvent.click(button('Look up'));
    await screen.findByText('2 members');
    await fireEvent.click(button('Join'));
    await screen.findByText('> Verify your email first');
    await fireEvent.click(button('Go to account settings to resend it'));
    expect(onopenAccountSettings).toHaveBeenCalled();
  });
});
