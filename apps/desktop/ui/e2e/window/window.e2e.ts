// The real Tesmora window: the embedded page renders under its policy and the command bridge answers,
// refuses what the window may not call, and reaches the SQL, event and notification services.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDesktopSession, type DesktopSession } from './desktopSession';

// Calls a host command from inside the page through the injected bridge.
const invoke = (command: string, args: Record<string, unknown> = {}) =>
  `return globalThis.__TESMORA_HOST__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)});`;

describe('desktop window', () => {
  let session: DesktopSession;

  beforeAll(async () => {
    session = await startDesktopSession();
    await session.driver.run(`
      while (document.readyState !== 'complete' || !globalThis.__TESMORA_HOST__) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }`);
  });

  afterAll(async () => {
    await session?.stop();
  });

  it('renders the embedded page in a secure context of its own origin', async () => {
    const { driver } = session;
    expect(await driver.title()).toBe('Tesmora');
    expect(await driver.url()).toBe('tesmora://app/index.html');
    const page = await driver.run<Record<string, unknown>>(`
      return {
        origin: location.origin,
        secure: isSecureContext,
        app: document.getElementById('app') !== null,
        scripts: [...document.querySelectorAll('script[type=module]')].map((s) => new URL(s.src).pathname),
        sheets: [...document.styleSheets].map((s) => new URL(s.href).pathname),
        rendered: document.body.childElementCount > 1,
      };`);
    expect(page).toMatchObject({ origin: 'tesmora://app', secure: true, app: true, rendered: true });
    expect(page.scripts).toEqual([expect.stringMatching(/^\/assets\/.+\.js$/)]);
    expect(page.sheets).toEqual([expect.stringMatching(/^\/assets\/.+\.css$/)]);
  });

  it('opens at 1100 × 720 and cannot be made smaller than 760 × 480', async () => {
    const { driver } = session;
    expect(await driver.windowRect()).toMatchObject({ width: 1100, height: 720 });
    await driver.setWindowSize(500, 300);
    expect(await driver.windowRect()).toMatchObject({ width: 760, height: 480 });
  });

  it('enforces the content security policy sent with the page', async () => {
    const { driver } = session;
    const policy = await driver.run<string>(
      `return (await fetch('/index.html')).headers.get('content-security-policy');`,
    );
    expect(policy).toContain("script-src 'self' 'wasm-unsafe-eval'");
    await expect(driver.run(`return new Function('return 1')();`)).rejects.toMatchObject({ name: 'EvalError' });
    // WebAssembly still compiles: the crypto library needs it.
    await expect(
      driver.run(`await WebAssembly.instantiate(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])); return true;`),
    ).resolves.toBe(true);
  });

  it('serves the page for unknown paths', async () => {
    const { driver } = session;
    await driver.navigate('tesmora://app/no/such/page');
    expect(await driver.title()).toBe('Tesmora');
    expect(await driver.run(`return document.getElementById('app') !== null;`)).toBe(true);
  });

  it('keeps the view on the app: a followed web link does not replace the page', async () => {
    const { driver } = session;
    const requests: string[] = [];
    const site = createServer((request, response) => {
      requests.push(request.url ?? '');
      response.end('<title>elsewhere</title>');
    });
    await new Promise<void>((resolve) => site.listen(0, '127.0.0.1', resolve));
    try {
      const { port } = site.address() as AddressInfo;
      const before = await driver.url();
      await driver.run(`
        const link = Object.assign(document.createElement('a'), { href: 'http://127.0.0.1:${port}/elsewhere' });
        document.body.append(link);
        link.click();
        link.remove();
        await new Promise((resolve) => setTimeout(resolve, 1000));`);
      expect(await driver.url()).toBe(before);
      expect(requests).toEqual([]);
      expect(await driver.run(invoke('plugin:app|name'))).toBe('Tesmora');
    } finally {
      site.close();
    }
  });

  it('round-trips a native command and refuses one outside the capability set', async () => {
    const { driver } = session;
    // Member order is read in the page: the driver's own JSON does not keep it.
    const stats = await driver.run<{ keys: string[]; process_count: number }>(`
      const stats = await globalThis.__TESMORA_HOST__.invoke('get_gauge_stats');
      return { keys: Object.keys(stats), process_count: stats.process_count };`);
    expect(stats.keys).toEqual([
      'app_memory_bytes',
      'app_cpu_percent',
      'total_memory_bytes',
      'total_cpu_percent',
      'process_count',
      'other_processes',
    ]);
    expect(stats.process_count).toBeGreaterThanOrEqual(2);

    await expect(driver.run(invoke('plugin:fs|read_file', { path: '/etc/passwd' }))).rejects.toMatchObject({
      name: 'HostCommandError',
      message: 'command "plugin:fs|read_file" is not allowed in window "main"',
    });
  });

  it('opens only the registered cache database, with both tables', async () => {
    const { driver } = session;
    const db = 'sqlite:message-cache.db';
    expect(await driver.run(invoke('plugin:sql|load', { db }))).toBe(db);
    const tables = await driver.run(
      invoke('plugin:sql|select', {
        db,
        query: "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'cached_%' ORDER BY name",
        values: [],
      }),
    );
    expect(tables).toEqual([{ name: 'cached_channel_messages' }, { name: 'cached_conversation_messages' }]);
    expect(
      await driver.run(
        invoke('plugin:sql|execute', { db, query: 'DELETE FROM cached_channel_messages WHERE id = $1', values: ['x'] }),
      ),
    ).toEqual([0, expect.any(Number)]);
    await expect(driver.run(invoke('plugin:sql|load', { db: 'sqlite:../elsewhere.db' }))).rejects.toThrow(
      'database sqlite:../elsewhere.db is not registered',
    );
  });

  it('delivers host events to page listeners', async () => {
    const received = await session.driver.run(`
      const host = globalThis.__TESMORA_HOST__;
      const got = new Promise((resolve) => host.setEventSink((event, payload) => resolve({ event, payload })));
      await host.invoke('plugin:event|listen', { event: 'ping' });
      await host.invoke('plugin:event|emit', { event: 'ping', payload: { n: 1 } });
      return got;`);
    expect(received).toEqual({ event: 'ping', payload: { n: 1 } });
  });

  it('routes notifications to the host and fails cleanly without a notification server', async () => {
    const outcome = await session.driver.run(`
      while (Notification.permission === 'default') await new Promise((resolve) => setTimeout(resolve, 20));
      const permission = Notification.permission;
      const notification = new Notification('Tesmora test', { body: 'hello' });
      const event = await new Promise((resolve) => {
        notification.onshow = () => resolve('show');
        notification.onerror = () => resolve('error');
      });
      return { permission, event };`);
    // The private bus has no notification service, so showing fails, without harm to the page.
    expect(outcome).toEqual({ permission: 'granted', event: 'error' });
    expect(await session.driver.title()).toBe('Tesmora');
  });
});
