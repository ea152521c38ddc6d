import { act, fireEvent, render, screen } from '@testing-library/svelte';
import { writable, type Writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { tokenExpiringIn } from '../core/testing/tokens';

const readiness = vi.hoisted(() => ({
  whenEncryptionReady: vi.fn(() => new Promise(() => undefined)),
  resetEncryptionReadiness: vi.fn(),
  retryRecoveryCheck: vi.fn(),
}));
vi.mock('../crypto/readiness', () => ({
  ...readiness,
  e2eRecoveryPromptVisible: writable(false),
  e2eRecoveryCheckError: writable<string | null>(null),
}));
vi.mock('../core/page', () => ({ reloadPage: vi.fn() }));
const voice = vi.hoisted(() => ({ tokenAtLeave: [] as (string | null)[] }));
vi.mock('../voice/voiceChannel', async (importOriginal) => {
  const { writable: store, get } = await import('svelte/store');
  const original = await importOriginal<typeof import('../voice/voiceChannel')>();
  const voiceState = store(get(original.voiceState));
  return {
    ...original,
    voiceState,
    leaveVoiceChannel: vi.fn(async () => {
      voice.tokenAtLeave.push(localStorage.getItem('token'));
      voiceState.update((state) => ({ ...state, status: 'idle', channelId: null }));
    }),
  };
});

const { gateway } = await import('../core/gateway');
const { e2eRecoveryCheckError } = await import('../crypto/readiness');
const { voiceState } = await import('../voice/voiceChannel');
const { default: App } = await import('./App.svelte');

const USER = { id: 'u1', username: 'ada', email: 'ada@example.org' };

function storeSession(user = USER): void {
  localStorage.setItem('token', tokenExpiringIn(900));
  localStorage.setItem('refresh_token', 'r1');
  localStorage.setItem('user', JSON.stringify(user));
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  readiness.whenEncryptionReady.mockClear();
  readiness.resetEncryptionReadiness.mockClear();
  vi.spyOn(gateway, 'connect').mockResolvedValue(undefined);
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response(null, { status: 204 })),
  );
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  gateway.off('removed_from_server');
});

describe('application shell', () => {
  it('starts signed out on the sign-in screen with the forced sign-out reason', () => {
    sessionStorage.setItem('tesmora_logout_reason', 'Session expired');
    render(App);
    expect(screen.getByRole('heading', { name: '> Access the network' })).toBeTruthy();
    expect(screen.getByText('> Session expired')).toBeTruthy();
    expect(sessionStorage.getItem('tesmora_logout_reason')).toBeNull();
    expect(gateway.connect).not.toHaveBeenCalled();
    expect(readiness.whenEncryptionReady).not.toHaveBeenCalled();
  });

  it('with a stored user opens the main layout at once and starts the gateway and encryption', () => {
    storeSession();
    render(App);
    expect(screen.getByText('> Select a conversation to start chatting')).toBeTruthy();
    expect(gateway.connect).toHaveBeenCalledTimes(1);
    expect(readiness.whenEncryptionReady).toHaveBeenCalledTimes(1);
  });

  it('signing out gives back the voice seat while the token still works, then closes the socket', async () => {
    storeSession();
    const disconnect = vi.spyOn(gateway, 'disconnect');
    render(App);
    (voiceState as unknown as Writable<{ status: string; channelId: string | null }>).update((state) => ({
      ...state,
      status: 'connected',
      channelId: 'v1',
    }));
    voice.tokenAtLeave.length = 0;
    await fireEvent.click(screen.getByRole('button', { name: 'Logout' }));
    await screen.findByRole('heading', { name: '> Access the network' });
    expect(voice.tokenAtLeave).toEqual([expect.any(String)]);
    expect(localStorage.getItem('token')).toBeNull();
    expect(disconnect).toHaveBeenCalledTimes(1);
  });

  it('signing out returns to sign-in and resets encryption; signing in again starts it afresh', async () => {
    storeSession();
    render(App);
    await fireEvent.click(screen.getByRole('button', { name: 'Logout' }));
    expect(screen.getByRole('heading', { name: '> Access the network' })).toBeTruthy();
    expect(readiness.resetEncryptionReadiness).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem('token')).toBeNull();

    const other = { id: 'u2', username: 'grace', email: 'grace@example.org' };
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Response.json({ token: tokenExpiringIn(900), refresh_token: 'r2', user: other })),
    );
    await fireEvent.input(screen.getByLabelText('Email'), { target: { value: other.email } });
    await fireEvent.input(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    await fireEvent.submit(screen.getByRole('button', { name: 'Login' }).closest('form')!);
    await screen.findByText('> Select a conversation to start chatting');
    expect(screen.getByText('grace')).toBeTruthy();
    expect(readiness.whenEncryptionReady).toHaveBeenCalledTimes(2);
    expect(gateway.connect).toHaveBeenCalledTimes(2);
  });

  it('shows removal notices for 6 s; leaving shows none', async () => {
    vi.useFakeTimers();
    storeSession();
    render(App);
    await act(() => gateway.emit('removed_from_server', { server_id: 's1', server_name: 'Guild', reason: 'kicked' }));
    expect(screen.getByRole('status').textContent).toBe('> You were removed from Guild.');
    await act(() => vi.advanceTimersByTime(6_000));
    expect(screen.queryByRole('status')).toBeNull();
    await act(() => gateway.emit('removed_from_server', { server_id: 's1', server_name: 'Guild', reason: 'left' }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('once the connection is back, runs again a backup check that failed while the server was away', () => {
    const reconnected: (() => void)[] = [];
    vi.spyOn(gateway, 'onReconnect').mockImplementation((handler) => {
      reconnected.push(handler);
      return () => true;
    });
    storeSession();
    render(App);
    const reconnect = () => reconnected.forEach((handler) => handler());
    reconnect();
    expect(readiness.retryRecoveryCheck).not.toHaveBeenCalled();
    e2eRecoveryCheckError.set('Timed out checking for an existing recovery backup.');
    reconnect();
    expect(readiness.retryRecoveryCheck).toHaveBeenCalledTimes(1);
    e2eRecoveryCheckError.set(null);
  });
});
