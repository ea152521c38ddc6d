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

/** Senders posting at once during the soak: enough to keep the server busy, as a busy channel would. */
const SOAK_SENDERS = 8;

const messageText = (n: number, count: number) =>
  `message ${n} of ${count}: the quick brown fox jumps over the lazy dog`;

/** The account's token, signed in afresh. */
async function freshToken(origin: string, account: Account): Promise<string> {
  const { token } = await call<{ token: string }>(origin, '', 'POST', '/auth/login', {
    email: account.email,
    password: account.password,
  });
  account.token = token;
  return token;
}

/** Posts seeded messages as one author's device: real boxed entries for the reader and itself. */
class Seeder {
  #token: Promise<string> | null = null;
  #renewed = 0;

  constructor(
    private readonly origin: string,
    private readonly author: Account,
    private readonly sender: Device,
    private readonly reader: Device,
  ) {}

  /** A boxed entry per device (the reader's and the author's own), as the client makes without a session. */
  #entries(text: string) {
    return [this.reader, this.sender].map((device) => {
      const sealed = boxText(text, device.publicKey, this.sender.privateKey);
      return {
        device_id: device.id,
        ciphertext: sealed.ciphertext,
        nonce: sealed.nonce,
        attachment_key_ciphertext: null,
        attachment_key_nonce: null,
        ratchet_header_json: null,
        attachment_key_ratchet_header_json: null,
      };
    });
  }

  /** A token that has not run out (seeding can outlast one), shared by the senders. */
  #freshToken(): Promise<string> {
    if (this.#token === null || Date.now() - this.#renewed > 5 * 60_000) {
      this.#renewed = Date.now();
      this.#token = freshToken(this.origin, this.author);
    }
    return this.#token;
  }

  /** Posts `count` messages in order of their number to `path` (ending in /messages), `senders` at a time. */
  async seed(path: string, count: number, senders = 4): Promise<void> {
    let next = 1;
    const worker = async () => {
      while (next <= count) {
        const n = next++;
        await call(this.origin, await this.#freshToken(), 'POST', path, {
          attachment_url: null,
          attachment_filename: null,
          attachment_size: null,
          attachment_mime_type: null,
          attachment_nonce: null,
          encrypted_for: this.#entries(messageText(n, count)),
          sender_device_id: this.sender.id,
          mentioned_user_ids: [],
        });
      }
    };
    await Promise.all(Array.from({ length: senders }, worker));
  }
}

const mib = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

/** The figures side by side: what was measured, the value, and the goal where there is one. */
function printTable(rows: [string, string, string][]): void {
  console.log('chat bench: the figures side by side');
  const widths = [0, 1, 2].map((column) => Math.max(...rows.map((row) => row[column].length)));
  for (const row of rows)
    console.log(`chat bench: ${row.map((cell, column) => cell.padEnd(widths[column])).join('  ')}`.trimEnd());
}

/** `--only=search` or `--only=soak` runs one part alone (while working on it); all run by default. */
function chosenParts(args: string[]): {
  openings: boolean;
  search: boolean;
  soak: boolean;
} {
  const only = args.find((arg) => arg.startsWith('--only='))?.slice('--only='.length);
  return {
    openings: !only,
    search: !only || only === 'search',
    soak: !only || only === 'soak',
  };
}

export async function main(args: string[]): Promise<number> {
  const quick = args.includes('--quick');
  const parts = chosenParts(args);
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
    const channel = (name: string) =>
      call<{ id: string }>(origin, owner.token, 'POST', `/servers/${community.id}/channels`, {
        name,
        channel_type: 'text',
      });
    const small = await channel('small');
    const large = await channel('large');
    const live = await channel('live');
    const conversation = await call<{ id: string }>(origin, owner.token, 'POST', '/conversations', {
      participant_id: reader.user.id,
    });
    const senderDevice = await registerKeys(origin, owner.token);
    const readerDevice = await registerKeys(origin, reader.token);
    const seeder = new Seeder(origin, owner, senderDevice, readerDevice);
    const seeded = Date.now();
    let seededCount = 0;
    if (parts.openings) {
      await seeder.seed(`/channels/${small.id}/messages`, sizes.small);
      await seeder.seed(`/conversations/${conversation.id}/messages`, sizes.conversation);
      seededCount += sizes.small + sizes.conversation;
    }
    if (parts.search) {
      await seeder.seed(`/channels/${large.id}/messages`, sizes.large);
      seededCount += sizes.large;
    }
    const seedSeconds = (Date.now() - seeded) / 1000;
    console.log(`chat bench: seeded ${seededCount} messages in ${seedSeconds.toFixed(0)} s`);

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
      driver.run<boolean>(
        `return [...document.querySelectorAll('[data-message-id] .text')].some((n) => n.textContent.trim() === ${JSON.stringify(text)});`,
      );
    const rowsInPage = () => driver.run<number>(`return document.querySelectorAll('[data-message-id]').length;`);
    const ms = (time: number) => `${time.toFixed(0)} ms`;
    const table: [string, string, string][] = [['figure', 'value', 'goal']];

    // Let start-up settle (prekey upload, gateway) before measuring.
    await driver.run(`await new Promise((r) => setTimeout(r, 3000));`);
    const before = await gaugeMemory();
    if (parts.openings) {
      const openSmall = await openUntilShown(channelButton('small'), messageText(sizes.small, sizes.small));
      table.push([`open a ${sizes.small}-message channel to its decrypted timeline`, ms(openSmall), '']);
    }
    if (parts.search) {
      const openLarge = await openUntilShown(channelButton('large'), messageText(sizes.large, sizes.large));
      await driver.click('button[aria-label="Search this channel"]');
      await until(`document.querySelector('input[aria-label="Search this channel\\'s messages"]')`);
      const searchReady = await timed(
        `const field = document.querySelector('input[aria-label="Search this channel\\'s messages"]');
          field.value = 'message 1 of ${sizes.large}:';
          field.dispatchEvent(new Event('input', { bubbles: true }))`,
        `document.querySelectorAll('.result').length > 0`,
      );
      const rows = await rowsInPage();
      const after = await gaugeMemory();
      await driver.run(`document.querySelector('button[aria-label="Close search"]').click();`);
      console.log(`chat bench: search-ready ${ms(searchReady)}`);
      table.push(
        [`open a ${sizes.large}-message channel`, ms(openLarge), ''],
        [`search-ready over ${sizes.large} messages`, ms(searchReady), '≤ 3000 ms'],
        ['  rows in the document after the search', String(rows), ''],
        ['process tree memory before the openings', mib(before), ''],
        ['process tree memory after the search', `${mib(after)} (+${mib(after - before)})`, ''],
      );
    }
    if (parts.openings) {
      await driver.click('button[aria-label="Direct Messages"]');
      const openConversation = await openUntilShown(
        `document.querySelector('.conversations .conversation')`,
        messageText(sizes.conversation, sizes.conversation),
      );
      table.push([
        `open a ${sizes.conversation}-message conversation to its decrypted timeline`,
        ms(openConversation),
        '',
      ]);
      await driver.click('button[aria-label="Bench"]');
    }
    // What is measured so far, in case the soak does not come to an end.
    printTable(table);

    if (parts.soak) {
      // The soak: the live channel open at its end while the messages pour in.
      await until(channelButton('live'));
      await timed(
        `(${channelButton('live')}).click()`,
        `document.body.textContent.includes('> No messages yet. Start the conversation!')`,
      );
      await pause(2000);
      const soakBefore = await gaugeMemory();
      const soakStarted = Date.now();
      await seeder.seed(`/channels/${live.id}/messages`, sizes.soak, SOAK_SENDERS);
      const soakSent = Date.now() - soakStarted;
      while (!(await shownInPage(messageText(sizes.soak, sizes.soak)))) await pause(500);
      const soakShown = Date.now() - soakStarted;
      await pause(5000);
      const soakAfter = await gaugeMemory();
      printTable([
        ['figure', 'value', 'goal'],
        [
          `soak: ${sizes.soak} live messages sent / all shown`,
          `${(soakSent / 1000).toFixed(0)} s / ${(soakShown / 1000).toFixed(0)} s`,
          '',
        ],
        ['soak: process tree memory before', mib(soakBefore), ''],
        ['soak: process tree memory after', `${mib(soakAfter)} (+${mib(soakAfter - soakBefore)})`, '< +20 MiB'],
        ['soak: rows in the document', String(await rowsInPage()), ''],
      ]);
    }
    return 0;
  } finally {
    await desktop.stop();
    await server?.stop();
  }
}
