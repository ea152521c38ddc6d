import { fireEvent, render, screen } from '@testing-library/svelte';
import { writable } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import type { ConnectionStatus as Status } from '../core/connectionState';
import ConnectionStatus from './ConnectionStatus.svelte';

describe('connection status', () => {
  it.each([
    ['connected', 'Online', false],
    ['connecting', 'Connecting…', false],
    ['reconnecting', 'Reconnecting…', true],
    ['offline', 'Offline', true],
    ['disconnected', 'Not connected', true],
  ] as const)('%s reads %j, with a way to retry now: %s', async (status, text, retry) => {
    const onretry = vi.fn();
    render(ConnectionStatus, { status: writable<Status>(status), onretry });
    expect(screen.getByText(text)).toBeTruthy();
    const button = screen.queryByRole('button', { name: 'Retry now' });
    expect(button !== null).toBe(retry);
    if (button) await fireEvent.click(button);
    expect(onretry).toHaveBeenCalledTimes(retry ? 1 : 0);
  });

  it('follows the connection as it changes', async () => {
    const status = writable<Status>('reconnecting');
    render(ConnectionStatus, { status, onretry: () => undefined });
    status.set('connected');
    expect(await screen.findByText('Online')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Retry now' })).toBeNull();
  });
});
