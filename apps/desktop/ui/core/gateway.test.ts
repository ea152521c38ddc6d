import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { decodeFrame, decodeFrames } from './gatewayFrames';
import { tokenExpiringIn } from './testing/tokens';

vi.mock('./page', () => ({ reloadPage: vi.fn() }));
const { reloadPage } = await import('./page');
const { Gateway } = await import('./gateway');
const { watchConnectivity } = await import('./connectivity');
const { connectionStatus, initialConnection, nextConnection } = await import('./connectionState');

class FakeSocket {
  static instances: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: { code: number; reason: string }) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.instances.push(this);
  }
  send(data: string): void {
    this.sent.push(data);
  }
  close(): void {
    this.drop(1000);
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  drop(code = 1006, reason = ''): void {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
  receive(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
}

const sockets = FakeSocket.instances;
const latest = () => sockets[sockets.length - 1];

beforeEach(() => {
  sockets.length = 0;
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem('token', tokenExpiringIn(3600));
  localStorage.setItem('refresh_token', 'r1');
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.mocked(reloadPage).mockClear();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('decodeFrame', () => {
  it.each([
    ['type with object payload', { type: 'x', payload: { a: 1 } }, { event: 'x', payload: { a: 1 } }],
    ['event without type', { event: 'x', a: 1 }, { event: 'x', payload: { event: 'x', a: 1 } }],
    [
      'empty type falls back to event',
      { type: '', event: 'y', b: 2 },
      { event: 'y', payload: { type: '', event: 'y', b: 2 } },
    ],
    ['payload 0', { type: 'x', payload: 0 }, { event: 'x', payload: { type: 'x', payload: 0 } }],
    ['payload null', { type: 'x', payload: null }, { event: 'x', payload: { type: 'x', payload: null } }],
    ['no event name', { payload: { a: 1 } }, null],
    ['not an object', 'x', null],
    ['an array', [{ type: 'x' }], null],
  ])('%s', (_case, frame, expected) => {
    expect(decodeFrame(frame)).toEqual(expected);
  });
});

describe('connecting', () => {
  it('ten connect calls open one socket at the gateway address with the token', async () => {
    const gw = new Gateway();
    await Promise.all(Array.from({ length: 10 }, () => gw.connect()));
    await gw.connect();
    expect(sockets).toHaveLength(1);
    const token = localStorage.getItem('token') ?? '';
    expect(latest().url).toBe(`ws://localhost:3001/api/v1/ws?token=${encodeURIComponent(token)}`);
  });

  it('opens nothing and schedules nothing without a token', async () => {
    vi.useFakeTimers();
    localStorage.clear();
    const gw = new Gateway();
    await gw.connect();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(0);
  });

  it('treats a socket the page refuses to create as a failed connection', async () => {
    vi.useFakeTimers();
    let refusals = 0;
    vi.stubGlobal(
      'WebSocket',
      class {
        constructor() {
          refusals += 1;
          throw new DOMException('Refused by the content policy', 'SecurityError');
        }
      },
    );
    const gw = new Gateway();
    await expect(gw.connect()).resolves.toBeUndefined();
    expect(gw.ws).toBeNull();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(refusals).toBe(2);
  });

  it('reconnects after 2, 4, 6, 8 and 10 s, then every 30 s less up to a fifth, and never gives up', async () => {
    vi.useFakeTimers();
    const randoms = [0, 1, 0.5];
    let draw = 0;
    const gw = new Gateway(() => randoms[draw++ % randoms.length]);
    await gw.connect();
    latest().drop(1006);
    // Every attempt draws a number; from the sixth on it takes up to a fifth off the 30 s.
    const waits = [2_000, 4_000, 6_000, 8_000, 10_000, 27_000, 30_000, 24_000, 27_000, 30_000];
    for (const wait of waits) {
      const before = sockets.length;
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(sockets).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(sockets).toHaveLength(before + 1);
      latest().drop(1006);
    }

    // Once open again, the next loss starts over at 2 s.
    await vi.advanceTimersByTimeAsync(30_000);
    latest().open();
    latest().drop(1006);
    const before = sockets.length;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets).toHaveLength(before + 1);
  });

  it('keeps trying while a refresh cannot reach the server, and stops once signed out', async () => {
    vi.useFakeTimers();
    localStorage.setItem('token', tokenExpiringIn(10));
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
    );
    const gw = new Gateway();
    await gw.connect();
    expect([sockets.length, get(gw.status)]).toEqual([0, 'reconnecting']);

    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Response.json({ token: tokenExpiringIn(3600), refresh_token: 'r2' })),
    );
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets).toHaveLength(1);

    localStorage.clear();
    latest().drop(1006);
    await vi.advanceTimersByTimeAsync(600_000);
    expect([sockets.length, get(gw.status)]).toEqual([1, 'disconnected']);
  });

  it('tries at once when asked, keeping one attempt scheduled at a time', async () => {
    vi.useFakeTimers();
    const gw = new Gateway();
    await gw.connect();
    latest().drop(1006);
    gw.retryNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets).toHaveLength(2);
    latest().drop(1006);
    // The early attempt replaced the scheduled one: only the next wait (4 s) follows.
    await vi.advanceTimersByTimeAsync(3_999);
    expect(sockets).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets).toHaveLength(3);
    latest().open();
    gw.retryNow();
    expect(sockets).toHaveLength(3);
  });

  it('a network that comes back is tried at once and the waits start over', async () => {
    vi.useFakeTimers();
    const gw = new Gateway(() => 0);
    await gw.connect();
    for (let attempt = 0; attempt < 6; attempt += 1) {
      latest().drop(1006);
      await vi.advanceTimersByTimeAsync(10_000);
    }
    gw.networkChanged(false);
    expect(get(gw.status)).toBe('offline');
    const before = sockets.length;
    gw.networkChanged(true);
    await vi.advanceTimersByTimeAsync(0);
    expect([sockets.length, get(gw.status)]).toEqual([before + 1, 'reconnecting']);
    latest().drop(1006);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets).toHaveLength(before + 2);
  });
  it.each([
    [4003, '', 'Your session has ended. Please log in again.'],
    [4001, 'Token expired', 'Token expired'],
  ])('close %i (%j) ends the session without reconnecting', async (code, reason, shown) => {
    vi.useFakeTimers();
    localStorage.setItem('user', '{"id":"u1"}');
    const gw = new Gateway();
    await gw.connect();
    latest().open();
    latest().drop(code, reason);
    expect(gw.ws).toBeNull();
    expect(reloadPage).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem('tesmora_logout_reason')).toBe(shown);
    expect(localStorage.getItem('user')).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(1);
  });
});

describe('decodeFrames', () => {
  const ann = { user_id: 'ann', status: 'online' };
  const bob = { user_id: 'bob', status: 'offline' };
  it.each([
    ['an ordinary frame', { type: 'x', payload: { a: 1 } }, [{ event: 'x', payload: { a: 1 } }]],
    ['no event name', { payload: {} }, []],
    [
      'a presence batch, in order',
      { type: 'presences_updated', payload: { presences: [ann, bob] } },
      [
        { event: 'presence_updated', payload: ann },
        { event: 'presence_updated', payload: bob },
      ],
    ],
    [
      'a batch skips entries that are not objects',
      { type: 'presences_updated', payload: { presences: [null, 'ann', [bob], bob] } },
      [{ event: 'presence_updated', payload: bob }],
    ],
    ['a batch without a list', { type: 'presences_updated', payload: { presences: 'ann' } }, []],
  ])('%s', (_case, frame, expected) => {
    expect(decodeFrames(frame)).toEqual(expected);
  });
});

describe('events', () => {
  async function openGateway() {
    const gw = new Gateway();
    await gw.connect();
    latest().open();
    return gw;
  }

  it('delivers frames to subscribers in subscription order; a throwing handler stops only that frame', async () => {
    const gw = await openGateway();
    const seen: string[] = [];
    let failOnce = true;
    gw.on('message_deleted', (p) => {
      seen.push(`first ${p.message_id}`);
      if (failOnce) {
        failOnce = false;
        throw new Error('handler failed');
      }
    });
    gw.on('message_deleted', (p) => seen.push(`second ${p.message_id}`));
    latest().receive({ type: 'message_deleted', payload: { message_id: '1' } });
    latest().receive('not json');
    latest().receive({ type: 'message_deleted', payload: { message_id: '2' } });
    expect(seen).toEqual(['first 1', 'first 2', 'second 2']);
    expect(console.error).toHaveBeenCalledWith('Failed to parse WebSocket message', expect.any(Error));
  });

  it('hands each change of a presence batch to presence subscribers; a throwing handler costs one change', async () => {
    const gw = await openGateway();
    const seen: string[] = [];
    gw.on('presence_updated', (p) => {
      if (p.user_id === 'ann') throw new Error('handler failed');
      seen.push(`${p.user_id} ${p.status}`);
    });
    latest().receive({
      type: 'presences_updated',
      payload: {
        presences: [
          { user_id: 'ann', status: 'online' },
          { user_id: 'bob', status: 'online' },
          { user_id: 'cid', status: 'offline' },
        ],
      },
    });
    latest().receive({ type: 'presence_updated', payload: { user_id: 'dan', status: 'online' } });
    expect(seen).toEqual(['bob online', 'cid offline', 'dan online']);
    expect(console.error).toHaveBeenCalledTimes(1);
  });

  it('holds a handler once; off removes one handler or all of an event', async () => {
    const gw = await openGateway();
    const a = vi.fn();
    const b = vi.fn();
    gw.on('typing', a);
    gw.on('typing', a);
    gw.on('typing', b);
    gw.off('typing', vi.fn());
    latest().receive({ type: 'typing', payload: { k: 1 } });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
    gw.off('typing', a);
    gw.emit('typing', {});
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    gw.off('typing');
    gw.emit('typing', {});
    expect(b).toHaveBeenCalledTimes(2);
    expect(gw.listeners.has('typing')).toBe(false);
  });

  it('emits locally while closed, and sends only while open', async () => {
    const gw = new Gateway();
    const handler = vi.fn();
    gw.on('removed_from_server', handler);
    gw.emit('removed_from_server', { server_id: 's1', reason: 'left' });
    expect(handler).toHaveBeenCalledWith({ server_id: 's1', reason: 'left' });

    gw.send('typing', { channel_id: 'c1' });
    expect(console.warn).toHaveBeenCalledWith('WebSocket is not connected');

    await gw.connect();
    latest().open();
    gw.send('typing', { channel_id: 'c1' });
    expect(latest().sent).toEqual(['{"type":"typing","payload":{"channel_id":"c1"}}']);
  });
});

describe('connection state', () => {
  it('shows connected only while a socket is open, and tells views when events may have been missed', async () => {
    vi.useFakeTimers();
    const gw = new Gateway();
    const seen: string[] = [];
    gw.status.subscribe((status) => seen.push(status));
    const resyncs = vi.fn();
    gw.onReconnect(resyncs);

    await gw.connect();
    latest().drop(1006); // a start with the server down
    await vi.advanceTimersByTimeAsync(2_000);
    latest().open();
    expect(resyncs).toHaveBeenCalledTimes(1);
    gw.networkChanged(false); // a server on this machine still answers
    latest().drop(1006);
    gw.networkChanged(true);
    await vi.advanceTimersByTimeAsync(0);
    latest().open();
    expect(resyncs).toHaveBeenCalledTimes(2);
    expect(seen.filter((status, i) => status !== seen[i - 1])).toEqual([
      'disconnected',
      'connecting',
      'reconnecting',
      'connected',
      'offline',
      'reconnecting',
      'connected',
    ]);
  });

  it('opens without a resync when nothing was lost, and ignores the close of a replaced socket', async () => {
    const gw = new Gateway();
    const resyncs = vi.fn();
    gw.onReconnect(resyncs);
    await gw.connect();
    const first = latest();
    first.open();
    gw.ws = null;
    await gw.connect();
    latest().open();
    first.drop(1006);
    expect([resyncs.mock.calls.length, get(gw.status), sockets.length]).toEqual([0, 'connected', 2]);
  });

  it.each([
    ['idle', {}, 'disconnected'],
    ['first attempt', { phase: 'connecting' }, 'connecting'],
    ['attempt after a loss', { phase: 'connecting', interrupted: true }, 'reconnecting'],
    ['waiting', { phase: 'waiting', interrupted: true }, 'reconnecting'],
    ['no network, not connected', { phase: 'waiting', interrupted: true, networkDown: true }, 'offline'],
    ['no network, socket open', { phase: 'open', networkDown: true }, 'connected'],
  ] as const)('status of %s', (_case, fields, status) => {
    expect(connectionStatus({ ...initialConnection, ...fields })).toBe(status);
  });

  it('a sign-out forgets that events were missed', () => {
    const lost = nextConnection(initialConnection, 'lost');
    expect(nextConnection(lost, 'stopped')).toEqual(initialConnection);
  });
});

describe('a socket that dies without closing', () => {
  const heartbeat = (intervalMs: unknown) => ({ type: 'heartbeat', payload: { interval_ms: intervalMs } });

  it('is given up after two missed heartbeats and 5 s, shown as reconnecting, and sought again', async () => {
    vi.useFakeTimers();
    const gw = new Gateway();
    const resyncs = vi.fn();
    gw.onReconnect(resyncs);
    await gw.connect();
    const first = latest();
    first.open();
    first.receive(heartbeat(10_000));
    // Any frame counts as a sign of life.
    await vi.advanceTimersByTimeAsync(20_000);
    first.receive({ type: 'typing', payload: {} });
    await vi.advanceTimersByTimeAsync(24_999);
    expect([get(gw.status), sockets.length]).toEqual(['connected', 1]);

    await vi.advanceTimersByTimeAsync(1);
    expect(get(gw.status)).toBe('reconnecting');
    expect(first.readyState).toBe(3);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets).toHaveLength(2);
    latest().open();
    expect([get(gw.status), resyncs.mock.calls.length]).toEqual(['connected', 1]);
    // The dead socket's late close or frames change nothing.
    first.onclose?.({ code: 1006, reason: '' });
    expect(get(gw.status)).toBe('connected');
  });

  it.each([
    ['a server that never promised', null, 3_600_000, 'connected'],
    ['an interval that is not a number', '10000', 3_600_000, 'connected'],
    ['a tiny interval, held to 1 s', 1, 6_999, 'connected'],
    ['a tiny interval, past its floor', 1, 7_000, 'reconnecting'],
    ['a huge interval, held to 5 min', 1e12, 605_000, 'reconnecting'],
  ])('%s', async (_case, interval, silenceMs, status) => {
    vi.useFakeTimers();
    const gw = new Gateway();
    await gw.connect();
    latest().open();
    if (interval !== null) latest().receive(heartbeat(interval));
    await vi.advanceTimersByTimeAsync(silenceMs);
    expect(get(gw.status)).toBe(status);
  });

  it('a sign-out stops the watch', async () => {
    vi.useFakeTimers();
    const gw = new Gateway();
    await gw.connect();
    latest().open();
    latest().receive(heartbeat(1_000));
    gw.disconnect();
    await vi.advanceTimersByTimeAsync(60_000);
    expect([get(gw.status), sockets.length]).toEqual(['disconnected', 1]);
  });
});

describe('connectivity', () => {
  it('passes network changes on, and a window shown again asks for an attempt', () => {
    const win = Object.assign(new EventTarget(), { navigator: { onLine: false } });
    const doc = Object.assign(new EventTarget(), { visibilityState: 'hidden' });
    const listener = { networkChanged: vi.fn(), retryNow: vi.fn() };
    const stop = watchConnectivity(listener, win, doc);
    expect(listener.networkChanged).toHaveBeenCalledWith(false);
    doc.dispatchEvent(new Event('visibilitychange'));
    expect(listener.retryNow).not.toHaveBeenCalled();
    doc.visibilityState = 'visible';
    doc.dispatchEvent(new Event('visibilitychange'));
    win.dispatchEvent(new Event('online'));
    win.dispatchEvent(new Event('offline'));
    stop();
    win.dispatchEvent(new Event('online'));
    expect(listener.retryNow).toHaveBeenCalledTimes(1);
    expect(listener.networkChanged.mock.calls).toEqual([[false], [true], [false]]);
  });
});
