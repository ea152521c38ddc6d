// Channel chat and direct conversations in the real desktop window against the reference server
// on loopback:
//  - from clicking a channel of 1000 messages to its newest messages shown decrypted;
//  - from typing a search in a channel of 5000 messages to its results (the whole history
//    loaded and every message prepared);
//  - from clicking a conversation of 1000 messages to its newest messages shown decrypted;
//  - a soak: 10,000 messages arriving live in the open channel, as fast as the server takes them;
//  - the whole process tree's memory, as the host's own gauge command reports it, around the
//    openings and around the soak.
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
  /** What it signs in with again once its token has run out (seeding can outlast one). */
  email: string;
  password: string;
}

/** A verified account (the reference server hands out the verification link in tests). */
async function verifiedAccount(origin: string, prefix: string): Promise<Account> {
  const account = newAccount(prefix);
  const answer = await call<Account & { dev_verification_link: string }>(origin, '', 'POST', '/auth/register', account);
  const verified = await fetch(answer.dev_verification_link);
  if (!verified.ok) throw new Error(`verification failed: ${verified.status}`);
  answer.email = account.email;
  answer.password = account.password;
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

const messageText = (n: number, count: number) => `message ${n} of ${count}: the quick brown fox jumps over the lazy dog`;

/** The account's token, signing in again when the one it has is about to run out. */
async function freshToken(origin: string, account: Account): Promise<string> {
  const { token } = await call<{ token: string }>(origin, '', 'POST', '/auth/login', { email: account.email, password: account.password });
  account.token = token;
  return token;
}

/** Posts `count` messages to a channel or conversation (`path` ends in /messages), four at a time. */
async function seed(origin: string, author: Account, path: string, count: number, sender: Device, reader: Device): Promise<void> {
  let token = await freshToken(origin, author);
  let renewed = Date.now();
  let next = 1;
  const worker = async () => {
    while (next <= count) {
      const n = next++;
      const text = messageText(n, count);
      if (Date.now() - renewed > 5 * 60_000) {
        renewed = Date.now();
        token = await freshToken(origin, author);
      }
      await call(origin, token, 'POST', path, {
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

/** The figures side by side: what was measured, the value, and the goal where there is one. */
function printTable(rows: [string, string, string][]): void {
  console.log('chat bench: the figures side by side');
  const widths = [0, 1, 2].map((column) => Math.max(...rows.map((row) => row[column].length)));
  for (const row of rows) console.log(`chat bench: ${row.map((cell, column) => cell.padEnd(widths[column])).join('  ')}`.trimEnd());
}

export async function main(args: string[]): Promise<number> {
  const quick = args.includes('--quick');
  const sizes = quick
    ? { small: 200, large: 1000, conversation: 200, soak: 1000 }
    : { small: 1000, large: 5000, conversation: 1000, soak: 10_000 };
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
    const live = await call<{ id: string }>(origin, owner.token, 'POST', `/servers/${community.id}/channels`, {
      name: 'live',
      channel_type: 'text',
    });
    const conversation = await call<{ id: string }>(origin, owner.token, 'POST', '/conversations', { participant_id: reader.user.id });
    const senderDevice = await registerKeys(origin, owner.token);
    const readerDevice = await registerKeys(origin, reader.token);
    const seeded = Date.now();
    await seed(origin, owner, `/channels/${small.id}/messages`, sizes.small, senderDevice, readerDevice);
    await seed(origin, owner, `/channels/${large.id}/messages`, sizes.large, senderDevice, readerDevice);
    await seed(origin, owner, `/conversations/${conversation.id}/messages`, sizes.conversation, senderDevice, readerDevice);
    const seededCount = sizes.small + sizes.large + sizes.conversation;
    console.log(`chat bench: seeded ${seededCount} messages in ${Date.now() - seeded} ms`);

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

    const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
    const gaugeMemory = () =>
      driver.run<number>(`return (await globalThis.__TESMORA_HOST__.invoke('get_gauge_stats')).app_memory_bytes;`);
    // A long wait cannot run inside one driver script (the driver ends scripts after 30 s): the page
    // starts the clock and watches every frame for `done` (page code), and the suite polls for the
    // time it recorded.
    const timed = async (start: string, done: string): Promise<number> => {
      await driver.run(`
        globalThis.__benchTime = undefined;
        const started = performance.now();
        ${start};
        const watch = () => (${done}) ? (globalThis.__benchTime = performance.now() - started) : requestAnimationFrame(watch);
        watch();`);
      for (;;) {
        const time = await driver.run<number | null>(`return globalThis.__benchTime ?? null;`);
        if (time !== null) return time;
        await pause(250);
      }
    };
    const until = (condition: string) => timed('', condition);
    // Clicks the button `find` (page code) locates and answers the time until `text` shows decrypted.
    const openUntilShown = async (find: string, text: string) => {
      await until(find);
      return timed(
        `(${find}).click()`,
        `[...document.querySelectorAll('[data-message-id] .text')].some((n) => n.textContent.trim() === ${JSON.stringify(text)})
          && !document.body.textContent.includes('Decrypting…') && !document.body.textContent.includes('> Loading messages...')`,
      );
    };
    const channelButton = (name: string) =>
      `[...document.querySelectorAll('.sidebar .channel')].find((b) => b.querySelector('.name').textContent === ${JSON.stringify(name)})`;
    const shownInPage = (text: string) =>
      driver.run<boolean>(`return [...document.querySelectorAll('[data-message-id] .text')].some((n) => n.textContent.trim() === ${JSON.stringify(text)});`);

    // Let start-up settle (prekey upload, gateway) before measuring.
    await driver.run(`await new Promise((r) => setTimeout(r, 3000));`);
    const before = await gaugeMemory();
    const openSmall = await openUntilShown(channelButton('small'), messageText(sizes.small, sizes.small));
    const openLarge = await openUntilShown(channelButton('large'), messageText(sizes.large, sizes.large));
    await driver.click('button[aria-label="Search this channel"]');
    await until(`document.querySelector('input[aria-label="Search this channel\\'s messages"]')`);
    const searchReady = await timed(
      `const field = document.querySelector('input[aria-label="Search this channel\\'s messages"]');
        field.value = 'message 1 of ${sizes.large}:';
        field.dispatchEvent(new Event('input', { bubbles: true }))`,
      `document.querySelectorAll('.result').length > 0`,
    );
    const rows = await driver.run<number>(`return document.querySelectorAll('[data-message-id]').length;`);
    const after = await gaugeMemory();
    await driver.run(`document.querySelector('button[aria-label="Close search"]').click();`);

    await driver.click('button[aria-label="Direct Messages"]');
    const openConversation = await openUntilShown(
      `document.querySelector('.conversations .conversation')`,
      messageText(sizes.conversation, sizes.conversation),
    );

    // What is measured so far, in case the soak does not come to an end.
    console.log(
      `chat bench: opened ${openSmall.toFixed(0)} / ${openLarge.toFixed(0)} ms, search-ready ${searchReady.toFixed(0)} ms, ` +
        `conversation ${openConversation.toFixed(0)} ms, memory ${mib(before)} → ${mib(after)}`,
    );

    // The soak: the live channel open at its end while the messages pour in.
    await driver.click('button[aria-label="Bench"]');
    await until(channelButton('live'));
    await timed(`(${channelButton('live')}).click()`, `document.body.textContent.includes('> No messages yet. Start the conversation!')`);
    await pause(2000);
    const soakBefore = await gaugeMemory();
    const soakStarted = Date.now();
    await seed(origin, owner, `/channels/${live.id}/messages`, sizes.soak, senderDevice, readerDevice);
    const soakSent = Date.now() - soakStarted;
    while (!(await shownInPage(messageText(sizes.soak, sizes.soak)))) await pause(500);
    const soakShown = Date.now() - soakStarted;
    await pause(5000);
    const soakAfter = await gaugeMemory();
    const soakRows = await driver.run<number>(`return document.querySelectorAll('[data-message-id]').length;`);

    printTable([
      ['figure', 'value', 'goal'],
      [`open a ${sizes.small}-message channel to its decrypted timeline`, `${openSmall.toFixed(0)} ms`, ''],
      [`open a ${sizes.large}-message channel`, `${openLarge.toFixed(0)} ms`, ''],
      [`search-ready over ${sizes.large} messages`, `${searchReady.toFixed(0)} ms`, '≤ 3000 ms'],
      ['  rows in the document after the search', String(rows), ''],
      [`open a ${sizes.conversation}-message conversation to its decrypted timeline`, `${openConversation.toFixed(0)} ms`, ''],
      ['process tree memory before the openings', mib(before), ''],
      ['process tree memory after the search', `${mib(after)} (+${mib(after - before)})`, ''],
      [`soak: ${sizes.soak} live messages sent / all shown`, `${(soakSent / 1000).toFixed(0)} s / ${(soakShown / 1000).toFixed(0)} s`, ''],
      ['soak: process tree memory before', mib(soakBefore), ''],
      ['soak: process tree memory after', `${mib(soakAfter)} (+${mib(soakAfter - soakBefore)})`, '< +20 MiB'],
      ['soak: rows in the document', String(soakRows), ''],
    ]);
    return 0;
  } finally {
    await desktop.stop();
    await server?.stop();
  }
}
