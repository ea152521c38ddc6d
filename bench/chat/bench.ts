// Channel chat in the real desktop window against the reference server on loopback:
//  - from clicking a channel of 1000 messages to its newest messages shown decrypted;
//  - from typing a search in a channel of 5000 messages to its results (the whole history
//    loaded page by page and every message prepared);
//  - the whole process tree's memory, as the host's own gauge command reports it, before and
//    after opening that channel.
// The history is seeded straight through the API as boxed per-device entries made here with the
// client's own box functions, so seeding takes seconds rather than typing thousands of messages.
import { existsSync } from 'node:fs';
import { boxText } from '../../apps/desktop/ui/crypto/boxes';
import { toBase64 } from '../../apps/desktop/ui/crypto/encoding';
import { generateBoxKeyPair } from '../../apps/desktop/ui/crypto/random';
import { ensureCryptoLibrary } from '../../apps/desktop/ui/crypto/sodium';
import { newAccount } from '../../apps/desktop/ui/e2e/support/accounts';
import { startReferenceServer, type ReferenceServer } from '../../apps/desktop/ui/e2e/support/referenceServer';
import { hostBinary, startDesktopSession } from '../../apps/desktop/ui/e2e/window/desktopSession';

interface Device {
  id: string;
  publicKey: string;
  privateKey: string;
}

async function call<T>(origin: string, token: string, method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(`${origin}/api/v1${path}`, {
    method,
    headers: {
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path} → ${response.status} ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

interface Account {
  token: string;
  refresh_token: string;
  user: { id: string };
}

/** A verified account (the reference server hands out the verification link in tests). */
async function verifiedAccount(origin: string, prefix: string): Promise<Account> {
  const answer = await call<Account & { dev_verification_link: string }>(origin, '', 'POST', '/auth/register', newAccount(prefix));
  const verified = await fetch(answer.dev_verification_link);
  if (!verified.ok) throw new Error(`verification failed: ${verified.status}`);
  return answer;
}

async function registerKeys(origin: string, token: string): Promise<Device> {
  const pair = generateBoxKeyPair();
  const publicKey = toBase64(pair.publicKey);
  const answer = await call<{ id: string }>(origin, token, 'POST', '/users/me/devices', {
    public_key: publicKey,
    device_label: 'bench',
  });
  return { id: answer.id, publicKey, privateKey: toBase64(pair.secretKey) };
}

/** A boxed entry, as the client makes for devices without a ratchet session. */
function entry(text: string, from: Device, to: Device) {
  const sealed = boxText(text, to.publicKey, from.privateKey);
  return {
    device_id: to.id,
    ciphertext: sealed.ciphertext,
    nonce: sealed.nonce,
    attachment_key_ciphertext: null,
    attachment_key_nonce: null,
    ratchet_header_json: null,
    attachment_key_ratchet_header_json: null,
  };
}

async function seed(
  origin: string,
  token: string,
  channelId: string,
  count: number,
  sender: Device,
  reader: Device,
): Promise<void> {
  let next = 1;
  const worker = async () => {
    while (next <= count) {
      const n = next++;
      const text = `message ${n} of ${count}: the quick brown fox jumps over the lazy dog`;
      await call(origin, token, 'POST', `/channels/${channelId}/messages`, {
        attachment_url: null,
        attachment_filename: null,
        attachment_size: null,
        attachment_mime_type: null,
        attachment_nonce: null,
        encrypted_for: [entry(text, sender, reader), entry(text, sender, sender)],
        sender_device_id: sender.id,
        mentioned_user_ids: [],
      });
    }
  };
  await Promise.all(Array.from({ length: 4 }, worker));
}

const mib = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

export async function main(args: string[]): Promise<number> {
  const quick = args.includes('--quick');
  const sizes = quick ? { small: 200, large: 1000 } : { small: 1000, large: 5000 };
  for (const tool of ['/usr/bin/Xvfb', '/usr/bin/WebKitWebDriver', '/usr/bin/dbus-run-session']) {
    if (!existsSync(tool)) {
      console.log(`chat bench skipped: ${tool} is not installed`);
      return 0;
    }
  }
  try {
    hostBinary();
  } catch (error) {
    console.log(`chat bench skipped: ${(error as Error).message}`);
    return 0;
  }

  await ensureCryptoLibrary();
  let server: ReferenceServer | null = null;
  const desktop = await startDesktopSession().catch((error: unknown) => {
    console.log(`chat bench skipped: ${(error as Error).message}`);
    return null;
  });
  if (!desktop) return 0;
  try {
    server = await startReferenceServer();
    const origin = server.origin;
    const [owner, reader] = await Promise.all([
      verifiedAccount(origin, 'benchowner'),
      verifiedAccount(origin, 'benchreader'),
    ]);
    const community = await call<{ id: string }>(origin, owner.token, 'POST', '/servers', { name: 'Bench' });
    const invite = await call<{ code: string }>(origin, owner.token, 'POST', `/servers/${community.id}/invites`, {});
    await call(origin, reader.token, 'POST', `/invites/${invite.code}`);
    const small = await call<{ id: string }>(origin, owner.token, 'POST', `/servers/${community.id}/channels`, {
      name: 'small',
      channel_type: 'text',
    });
    const large = await call<{ id: string }>(origin, owner.token, 'POST', `/servers/${community.id}/channels`, {
      name: 'large',
      channel_type: 'text',
    });
    const senderDevice = await registerKeys(origin, owner.token);
    const readerDevice = await registerKeys(origin, reader.token);
    const seeded = Date.now();
    await seed(origin, owner.token, small.id, sizes.small, senderDevice, readerDevice);
    await seed(origin, owner.token, large.id, sizes.large, senderDevice, readerDevice);
    console.log(`chat bench: seeded ${sizes.small + sizes.large} messages in ${Date.now() - seeded} ms`);

    const { driver } = desktop;
    await driver.run(`
      while (document.readyState !== 'complete' || !globalThis.__TESMORA_HOST__) await new Promise((r) => setTimeout(r, 50));
      const items = ${JSON.stringify({
        tesmora_server_url: origin,
        token: reader.token,
        refresh_token: reader.refresh_token,
        user: JSON.stringify(reader.user),
        tesmora_e2ee_public_key: readerDevice.publicKey,
        tesmora_e2ee_private_key: readerDevice.privateKey,
        tesmora_e2ee_device_id: readerDevice.id,
        tesmora_e2ee_owner_user_id: String(reader.user.id),
      })};
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);`);
    await driver.navigate('tesmora://app/index.html');

    const gaugeMemory = () =>
      driver.run<number>(`return (await globalThis.__TESMORA_HOST__.invoke('get_gauge_stats')).app_memory_bytes;`);
    const untilShown = (channel: string, text: string) =>
      driver.run<number>(`
        const until = async (test) => { while (!test()) await new Promise((r) => requestAnimationFrame(r)); };
        await until(() => [...document.querySelectorAll('.sidebar .channel .name')].some((n) => n.textContent === ${JSON.stringify(channel)}));
        const button = [...document.querySelectorAll('.sidebar .channel')].find((b) => b.querySelector('.name').textContent === ${JSON.stringify(channel)});
        const started = performance.now();
        button.click();
        await until(() => [...document.querySelectorAll('[data-message-id] .text')].some((n) => n.textContent.trim() === ${JSON.stringify(text)})
          && !document.body.textContent.includes('Decrypting…') && !document.body.textContent.includes('> Loading messages...'));
        return performance.now() - started;`);

    // Let start-up settle (prekey upload, gateway) before measuring.
    await driver.run(`await new Promise((r) => setTimeout(r, 3000));`);
    const before = await gaugeMemory();
    const openSmall = await untilShown('small', `message ${sizes.small} of ${sizes.small}: the quick brown fox jumps over the lazy dog`);
    const openLarge = await untilShown('large', `message ${sizes.large} of ${sizes.large}: the quick brown fox jumps over the lazy dog`);
    const searchReady = await driver.run<number>(`
      const until = async (test) => { while (!test()) await new Promise((r) => requestAnimationFrame(r)); };
      document.querySelector('button[aria-label="Search this channel"]').click();
      await until(() => document.querySelector('input[aria-label="Search this channel\\'s messages"]'));
      const field = document.querySelector('input[aria-label="Search this channel\\'s messages"]');
      const started = performance.now();
      field.value = 'message 1 of ${sizes.large}:';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await until(() => document.querySelectorAll('.result').length > 0);
      return performance.now() - started;`);
    const rows = await driver.run<number>(`return document.querySelectorAll('[data-message-id]').length;`);
    const after = await gaugeMemory();

    console.log(`chat bench: open a ${sizes.small}-message channel to its decrypted timeline: ${openSmall.toFixed(0)} ms`);
    console.log(`chat bench: open a ${sizes.large}-message channel: ${openLarge.toFixed(0)} ms`);
    console.log(`chat bench: search-ready over ${sizes.large} messages: ${searchReady.toFixed(0)} ms (${rows} rows in the document)`);
    console.log(`chat bench: process tree memory before ${mib(before)}, after ${mib(after)} (+${mib(after - before)})`);
    return 0;
  } finally {
    await desktop.stop();
    await server?.stop();
  }
}
