// Account settings and the desktop's own ways in the real window: the resource gauge, two-factor
// set-up with the downloaded backup codes, a password change that signs out another window,
// devices renamed and removed, a recovery backup recovered onto a fresh installation, and
// attachments saved or pictures opened from a message.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { backupCodesFileText } from '../../settings/accountRules';
import { newAccount, registerAccount } from '../support/accounts';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { totp } from '../support/totp';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { PAGE_WAIT_FOR } from '../window/signedIn';

const PAGE_URL = 'tesmora://app/index.html';
type Account = Awaited<ReturnType<typeof registerAccount>>;

let server: ReferenceServer;
let session: DesktopSession;
let downloads: string;

beforeAll(async () => {
  downloads = mkdtempSync(path.join(tmpdir(), 'tesmora-downloads-'));
  server = await startReferenceServer();
  session = await startDesktopSession({ env: { TESMORA_TEST_DOWNLOAD_DIR: downloads } });
});

afterAll(async () => {
  await session?.stop();
  await server?.stop();
  rmSync(downloads, { recursive: true, force: true });
});

async function api<T>(token: string, method: string, route: string, body?: unknown): Promise<T> {
  const answer = await fetch(`${server.origin}/api/v1${route}`, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`${method} ${route}: ${answer.status} ${await answer.text()}`);
  return (await answer.json().catch(() => null)) as T;
}

// Helpers defined in the page for every script the suite runs there.
const PAGE_HELPERS = `
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  ${PAGE_WAIT_FOR}
  const button = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name && !b.disabled);
  const click = async (name) => (await waitFor(() => button(name), 'the button ' + name)).click();
  const fill = async (id, value) => {
    const field = await waitFor(() => document.getElementById(id), 'the field ' + id);
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await sleep(0);
  };
  const shows = (text) => document.body.innerText.includes(text);
`;

/** A PNG of one colour, big enough to be clicked. */
function solidPng(width: number, height: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const framed = Buffer.alloc(body.length + 8);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(crc32(body), body.length + 4);
    return framed;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x40)]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(Array.from({ length: height }, () => row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const inPage = <T = unknown>(body: string, on: DesktopSession = session) => on.driver.run<T>(PAGE_HELPERS + body);

async function openSignedIn(account: Account, on: DesktopSession = session): Promise<void> {
  const storage = {
    tesmora_server_url: server.origin,
    token: account.token,
    refresh_token: account.refreshToken,
    user: JSON.stringify(account.user),
  };
  await on.driver.run(`
    localStorage.clear();
    indexedDB.deleteDatabase('tesmora-message-history');
    for (const [key, value] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(key, value);`);
  await on.driver.navigate(PAGE_URL);
  await inPage(`await waitFor(() => document.readyState === 'complete' && button('⚙'), 'the main layout');`, on);
}

const openSettings = (on: DesktopSession = session) =>
  inPage(`await click('⚙'); await waitFor(() => shows('> Account Settings'), 'account settings');`, on);

const pageText = (on: DesktopSession = session) => on.driver.run<string>('return document.body.innerText;');
const storedDeviceId = () =>
  session.driver.run<string | null>(`return localStorage.getItem('tesmora_e2ee_device_id');`);

describe('resource gauge in the window', () => {
  it('turns from measuring to the MB/CPU label and lists the web engine processes', async () => {
    const account = await registerAccount(server.origin, newAccount('gauge'));
    await session.driver.run(
      `localStorage.clear(); localStorage.setItem('tesmora_server_url', ${JSON.stringify(server.origin)});`,
    );
    await session.driver.navigate(PAGE_URL);
    // Record every label the gauge shows from the sign-in on.
    const labels = await inPage<string[]>(`
      await waitFor(() => document.getElementById('sign-in-email'), 'the sign-in form');
      globalThis.__gaugeLabels = [];
      new MutationObserver(() => {
        const text = document.querySelector('.gauge .readout')?.textContent;
        if (text && globalThis.__gaugeLabels.at(-1) !== text) globalThis.__gaugeLabels.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      await fill('sign-in-email', ${JSON.stringify(account.email)});
      await fill('sign-in-password', ${JSON.stringify(account.password)});
      document.getElementById('sign-in-password').form.requestSubmit();
      await waitFor(() => globalThis.__gaugeLabels.some((l) => l.includes('MB')), 'the measured label');
      return globalThis.__gaugeLabels;`);
    expect(labels[0]).toBe('[ measuring... ]');
    expect(labels.find((label) => label.includes('MB'))).toMatch(/^\[ \d+ MB \| \d+\.\d% CPU \]$/);

    const panel = await inPage<string>(`
      document.querySelector('.gauge .readout').click();
      await waitFor(() => document.querySelector('.gauge polyline'), 'the sparkline');
      return document.querySelector('.gauge .panel').innerText;`);
    expect(panel).toContain('Tesmora (app only)');
    expect(panel).toContain('Total (incl. tied processes)');
    // The process table keeps the first 15 bytes of a name.
    expect(panel).toMatch(/WebKitWebProces\w* \(\d+\)/);
    expect(panel).toMatch(/WebKitNetworkPr\w* \(\d+\)/);
    expect(panel).toMatch(/last \d+ samples \(~\d+s\)/);
  });
});

describe('account settings in the window', () => {
  it('enables two-factor with a computed code and downloads exactly the backup codes', async () => {
    const account = await registerAccount(server.origin, newAccount('twofactor'));
    await openSignedIn(account);
    await openSettings();
    const setup = await inPage<{ secret: string; qr: string }>(`
      await click('Enable two-factor authentication');
      const image = await waitFor(() => document.querySelector('img[alt="Two-factor setup QR code"]'), 'the QR image');
      return { secret: document.querySelector('code.secret').textContent.trim(), qr: image.src };`);
    expect(setup.qr).toMatch(/^data:image\/png;base64,/);
    const codes = await inPage<string[]>(`
      await fill('settings-totp-code', ${JSON.stringify(totp(setup.secret))});
      await click('Confirm and enable');
      await waitFor(() => shows('Save these backup codes somewhere safe'), 'the backup codes');
      return [...document.querySelectorAll('ul[aria-label="Backup codes"] li')].map((li) => li.textContent.trim());`);
    expect(codes.length).toBeGreaterThan(0);

    await inPage(`await click('Download');`);
    const file = path.join(downloads, 'tesmora-backup-codes.txt');
    await expect.poll(() => readFileSync(file, 'utf8'), { timeout: 20_000 }).toBe(backupCodesFileText(codes));

    await inPage(
      `await click("I've saved these"); await waitFor(() => shows('> Two-factor authentication is on.'), 'the on state');`,
    );
    const details = await api<{ totp_enabled: boolean }>(account.token, 'GET', '/users/me/account');
    expect(details.totp_enabled).toBe(true);
  });

  it('a password change signs out the other window with the reason', async () => {
    const account = await registerAccount(server.origin, newAccount('password'));
    const second = await startDesktopSession();
    try {
      const other = await fetch(`${server.origin}/api/v1/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: account.email, password: account.password }),
      }).then((answer) => answer.json() as Promise<{ token: string; refresh_token: string; user: unknown }>);
      await openSignedIn({ ...account, token: other.token, refreshToken: other.refresh_token }, second);
      await openSignedIn(account);
      await openSettings();
      await inPage(`
        await fill('settings-current-password', ${JSON.stringify(account.password)});
        await fill('settings-new-password', 'brand-new-Word2');
        await fill('settings-confirm-password', 'brand-new-Word2');
        document.getElementById('settings-new-password').form.requestSubmit();
        await waitFor(() => shows('> Password changed. You were logged out on 1 other device.'), 'the success line');`);
      await expect
        .poll(() => pageText(second), { timeout: 30_000 })
        .toContain('Your password was changed. Please log in again.');
      expect(await second.driver.run<string | null>(`return localStorage.getItem('token');`)).toBeNull();
    } finally {
      await second.stop();
    }
  });

  it('renames and removes a device after its confirmation', async () => {
    const account = await registerAccount(server.origin, newAccount('devices'));
    await openSignedIn(account);
    await expect.poll(storedDeviceId, { timeout: 20_000 }).not.toBeNull();
    const other = await api<{ id: string }>(account.token, 'POST', '/users/me/devices', {
      public_key: Buffer.alloc(32, 7).toString('base64'),
      device_label: 'Old phone',
    });
    await openSettings();
    const row = `document.querySelector('[data-device-id="${other.id}"]')`;
    await inPage(`
      const rowButton = (name) => [...${row}.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
      (await waitFor(() => ${row} && rowButton('Rename'), 'the device row')).click();
      const editor = await waitFor(() => ${row}.querySelector('input'), 'the editor');
      editor.value = 'Drawer phone';
      editor.dispatchEvent(new Event('input', { bubbles: true }));
      await sleep(0);
      editor.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await waitFor(() => ${row}?.innerText.includes('Drawer phone'), 'the renamed row');`);
    let devices = await api<{ id: string; device_label: string }[]>(account.token, 'GET', '/users/me/devices');
    expect(devices.find((device) => device.id === other.id)?.device_label).toBe('Drawer phone');

    const asked = await inPage<string>(`
      let question = '';
      const original = window.confirm;
      window.confirm = (text) => { question = text; return true; };
      try {
        [...${row}.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Remove').click();
        await waitFor(() => !${row}, 'the row to go');
      } finally {
        window.confirm = original;
      }
      return question;`);
    expect(asked).toBe(
      'Remove "Drawer phone"? Any messages already sent to it will become permanently unreadable on it.',
    );
    devices = await api<{ id: string; device_label: string }[]>(account.token, 'GET', '/users/me/devices');
    expect(devices.map((device) => device.id)).toEqual([await storedDeviceId()]);
  });

  it('sets a recovery backup, and a fresh installation recovers the key with the passphrase', async () => {
    const account = await registerAccount(server.origin, newAccount('recovery'));
    const passphrase = 'settings recovery passphrase';
    await openSignedIn(account);
    await expect.poll(storedDeviceId, { timeout: 20_000 }).not.toBeNull();
    const deviceId = await storedDeviceId();
    await openSettings();
    await inPage(`
      await click('Set up a recovery passphrase');
      await fill('settings-recovery-passphrase', 'short');
      await fill('settings-recovery-confirmation', 'short');
      window.confirm = () => { throw new Error('asked before the length was checked'); };
      await click('Save recovery backup');
      await waitFor(() => shows('> Choose a passphrase of at least 8 characters.'), 'the length error');
      await fill('settings-recovery-passphrase', ${JSON.stringify(passphrase)});
      await fill('settings-recovery-confirmation', ${JSON.stringify(passphrase)});
      window.confirm = () => true;
      await click('Save recovery backup');
      await waitFor(() => shows('> Recovery backup saved.') && shows('Recovery backup is set up.'), 'the saved backup');`);

    // A fresh installation of the same account: nothing of this device is left.
    await openSignedIn(account);
    await expect.poll(() => pageText(), { timeout: 20_000 }).toContain('> Encrypted messaging on this device');
    await inPage(`
      await click('I have my recovery passphrase');
      await fill('recovery-passphrase', ${JSON.stringify(passphrase)});
      await click('Recover my key');`);
    await expect.poll(storedDeviceId, { timeout: 60_000 }).toBe(deviceId);
    const devices = await api<{ id: string }[]>(account.token, 'GET', '/users/me/devices');
    expect(devices.map((device) => device.id)).toEqual([deviceId]);
  });
});

describe('downloads and pictures of messages', () => {
  it('saves an attachment with the decrypted bytes and opens a picture attachment', async () => {
    const account = await registerAccount(server.origin, newAccount('files'));
    const created = await api<{ id: string }>(account.token, 'POST', '/servers', { name: 'Files Club' });
    await api(account.token, 'POST', `/servers/${created.id}/channels`, { name: 'general', channel_type: 'text' });
    await openSignedIn(account);
    const bytes = Array.from({ length: 3000 }, (_, i) => (i * 7) % 256);
    const png = solidPng(48, 48);
    const send = (name: string, type: string, content: number[]) => `
      const composer = await waitFor(() => { const f = document.querySelector('input[aria-label="Message"]'); return f && !f.disabled && f; }, 'the composer');
      const chooser = document.querySelector('input[aria-label="Attachment file"]');
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(${JSON.stringify(content)})], ${JSON.stringify(name)}, { type: ${JSON.stringify(type)} }));
      chooser.files = transfer.files;
      chooser.dispatchEvent(new Event('change', { bubbles: true }));
      await sleep(50);
      composer.form.requestSubmit();`;
    await inPage(`
      const channel = await waitFor(() => [...document.querySelectorAll('.sidebar .channel')].find((b) => b.querySelector('.name')?.textContent === 'general'), 'the channel');
      channel.click();
      ${send('numbers.bin', 'application/octet-stream', bytes)}
      const link = await waitFor(() => [...document.querySelectorAll('.attachment a')].find((a) => a.textContent.includes('numbers.bin') && a.href.startsWith('blob:')), 'the decrypted file link');
      link.click();`);
    const saved = path.join(downloads, 'numbers.bin');
    await expect.poll(() => [...readFileSync(saved)], { timeout: 20_000 }).toEqual(bytes);

    await inPage(`
      ${send('dot.png', 'image/png', [...png])}
      const picture = await waitFor(() => [...document.querySelectorAll('.attachment a')].find((a) => a.querySelector('img') && a.href.startsWith('blob:')), 'the decrypted picture');
      picture.dataset.testPicture = '';`);
    // A page's own script may not open windows; the user's click does.
    await session.driver.click('[data-test-picture] img');
    // The picture is opened from its blob, whose name is a random id: it gets its type's extension.
    const opened = () => readdirSync(downloads).filter((name) => name.startsWith('opened-'));
    await expect.poll(opened, { timeout: 20_000 }).toEqual([expect.stringMatching(/^opened-[^.]+\.png$/)]);
    expect(readFileSync(path.join(downloads, opened()[0])).equals(png)).toBe(true);
  });
});

describe('fonts in the window', () => {
  it('draws emoji in colour and the theme in one monospace face', async () => {
    const drawn = await session.driver.run<{ coloured: number; widths: number[] }>(`
      const font = getComputedStyle(document.body).fontFamily;
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const context = canvas.getContext('2d');
      context.font = '48px ' + font;
      context.fillText('😀', 4, 52);
      const pixels = context.getImageData(0, 0, 64, 64).data;
      let coloured = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        const [r, g, b, a] = pixels.slice(i, i + 4);
        if (a > 0 && (Math.abs(r - g) > 40 || Math.abs(g - b) > 40)) coloured += 1;
      }
      context.font = '20px ' + font;
      return { coloured, widths: ['i', 'W', '.'].map((c) => context.measureText(c).width) };`);
    expect(drawn.coloured).toBeGreaterThan(100);
    expect(new Set(drawn.widths).size).toBe(1);
  });
});
