import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import SignInScreen from './SignInScreen.svelte';
import { jsonResponse, tokenExpiringIn } from '../core/testing/tokens';

const USER = { id: 'u1', username: 'ada', email: 'ada@example.org' };
const SESSION = { token: tokenExpiringIn(900), refresh_token: 'r1', user: USER };

type Answer = (url: string, init?: RequestInit) => Response | Promise<Response>;

function serve(answer: Answer) {
  const fetchMock = vi.fn(async (url: string, init?: RequestInit) => answer(url, init));
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

function open(initialError = '') {
  const onSignedIn = vi.fn();
  const view = render(SignInScreen, { initialError, onSignedIn });
  return { onSignedIn, view };
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.input(field(label), { target: { value } });
const submit = (buttonName: string) =>
  fireEvent.submit(screen.getByRole('button', { name: buttonName }).closest('form')!);

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('SignInScreen', () => {
  it('a second factor stores nothing until the code is accepted; Back to login leaves an empty form', async () => {
    const fetchMock = serve((url) =>
      url.endsWith('/auth/login')
        ? jsonResponse(200, { requires_2fa: true, pending_token: 'p1' })
        : jsonResponse(200, SESSION),
    );
    const { onSignedIn } = open();
    await type('Email', 'ada@example.org');
    await type('Password', 'secret-pass');
    await submit('Login');

    await screen.findByRole('heading', { name: '> Two-factor check' });
    expect(localStorage.getItem('token')).toBeNull();
    expect(localStorage.getItem('user')).toBeNull();

    await fireEvent.click(screen.getByRole('button', { name: 'Back to login' }));
    expect(field('Email').value).toBe('');
    expect(field('Password').value).toBe('');

    await type('Email', 'ada@example.org');
    await type('Password', 'secret-pass');
    await submit('Login');
    await screen.findByRole('heading', { name: '> Two-factor check' });
    await type('Code', '123456');
    await submit('Verify');
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledWith(USER));
    const codeCall = fetchMock.mock.calls.find(([url]) => url.endsWith('/auth/2fa/login'));
    expect(JSON.parse(String(codeCall?.[1]?.body))).toEqual({ pending_token: 'p1', code: '123456' });
    expect(localStorage.getItem('refresh_token')).toBe('r1');
  });

  it('stores the new server origin before signing in, and keeps it when the sign-in fails', async () => {
    const fetchMock = serve(() => jsonResponse(401, { error: 'Invalid email or password' }));
    open();
    await fireEvent.click(screen.getByRole('button', { name: 'change' }));
    await type('Server', 'https://chat.example.org/app?x=1');
    await type('Email', 'ada@example.org');
    await type('Password', 'wrong');
    await submit('Login');

    await screen.findByText('> Invalid email or password');
    expect(fetchMock.mock.calls[0][0]).toBe('https://chat.example.org/api/v1/auth/login');
    expect(localStorage.getItem('tesmora_server_url')).toBe('https://chat.example.org');
    expect(screen.getByText('Server: https://chat.example.org')).toBeTruthy();
    expect(field('Email').value).toBe('ada@example.org');
  });

  it('registration follows the development verification link once and signs in even when it fails', async () => {
    const fetchMock = serve((url) => {
      if (url.endsWith('/auth/register'))
        return jsonResponse(201, { ...SESSION, dev_verification_link: 'http://localhost:3001/verify?t=1' });
      throw new TypeError('Failed to fetch');
    });
    const { onSignedIn } = open();
    await fireEvent.click(screen.getByRole('button', { name: "Don't have an account? Register" }));
    await type('Username', 'ada');
    await type('Email', 'ada@example.org');
    await type('Password', 'secret-pass');
    await submit('Register');
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledWith(USER));
    expect(fetchMock.mock.calls.map(([url]) => url)).toEqual([
      'http://localhost:3001/api/v1/auth/register',
      'http://localhost:3001/verify?t=1',
    ]);
  });

  it.each([
    [{}, false],
    [{ dev_reset_link: 'http://localhost:3001/reset?t=1' }, true],
    [{ dev_reset_link: 'javascript:alert(1)' }, false],
  ])('a reset answer %j shows the notice, with the link %s', async (answer, linkShown) => {
    serve(() => jsonResponse(200, answer));
    open();
    await type('Email', 'ada@example.org');
    await fireEvent.click(screen.getByRole('button', { name: 'Forgot password?' }));
    expect(field('Email').value).toBe('ada@example.org');
    await submit('Send reset link');
    await screen.findByText(/If an account exists for that email/);
    expect(screen.queryByRole('link', { name: '[dev] Open reset link' }) !== null).toBe(linkShown);
  });

  it('shows the forced sign-out reason once; switching modes clears it', async () => {
    open('Session expired');
    expect(screen.getByText('> Session expired')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: "Don't have an account? Register" }));
    expect(screen.queryByText('> Session expired')).toBeNull();
  });

  // Each form, and what brings it up once the e-mail and password are typed.
  it.each([
    ['sign-in', '/auth/login', 'Login', async () => undefined],
    [
      'two-factor step',
      '/auth/2fa/login',
      'Verify',
      async () => {
        await submit('Login');
        await vi.advanceTimersByTimeAsync(0);
        await type('Code', '123456');
      },
    ],
    [
      'registration',
      '/auth/register',
      'Register',
      async () => {
        await fireEvent.click(screen.getByRole('button', { name: "Don't have an account? Register" }));
        await type('Username', 'ada');
      },
    ],
    [
      'reset request',
      '/auth/forgot-password',
      'Send reset link',
      async () => {
        await fireEvent.click(screen.getByRole('button', { name: 'Forgot password?' }));
      },
    ],
  ])(
    'a %s the server never answers gives up after 30 s, naming the address, and frees the form',
    async (_case, path, button, prepare) => {
      vi.useFakeTimers();
      localStorage.setItem('tesmora_server_url', 'http://10.0.0.7:3001');
      const abandoned: string[] = [];
      serve((url, init) =>
        url.endsWith(path)
          ? new Promise<Response>((_resolve, reject) =>
              init?.signal?.addEventListener('abort', () => {
                abandoned.push(url);
                reject(new DOMException('The operation was aborted.', 'AbortError'));
              }),
            )
          : jsonResponse(200, { requires_2fa: true, pending_token: 'p1' }),
      );
      open();
      await type('Email', 'ada@example.org');
      await type('Password', 'secret-pass');
      await prepare();
      await submit(button);
      await vi.advanceTimersByTimeAsync(29_999);
      await tick();
      expect(screen.queryByText(/did not answer/)).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      await tick();
      const message =
        'The server at http://10.0.0.7:3001 did not answer within 30 seconds. Check the address and try again.';
      expect(screen.getByText(`> ${message}`)).toBeTruthy();
      expect((screen.getByRole('button', { name: button }) as HTMLButtonElement).disabled).toBe(false);
      expect(abandoned).toEqual([`http://10.0.0.7:3001/api/v1${path}`]);
      expect(localStorage.getItem('token')).toBeNull();
    },
  );

  it('reports a wrong-scheme address before any request', async () => {
    const fetchMock = serve(() => jsonResponse(200, SESSION));
    open();
    await fireEvent.click(screen.getByRole('button', { name: 'change' }));
    await type('Server', 'ftp://files.example.org');
    await type('Email', 'ada@example.org');
    await type('Password', 'x');
    await submit('Login');
    await screen.findByText('> The server address must start with http:// or https://');
    expect(fetchMock).not.toHaveBeenCalled();
  });
});
