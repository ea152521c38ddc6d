// The units both chat views are built from, each over plain fakes: the timeline store, the
// decryption scheduler, the composer and the notification announcer.
import { flushSync } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { TimeoutError } from '../core/timeout';
import type { EncryptedMessage, TextState } from '../crypto/display';
import { Announcer } from './announcer';
import { ComposerState } from './composerState.svelte';
import { ATTACHMENT_LIMIT_BYTES, PAGE_SIZE } from './constants';
import { DecryptionScheduler } from './decryptionScheduler.svelte';
import type { Scroller } from './ports';
import { FakeGateway, settle } from './testing/fakes';
import { TimelineStore, type PageSource } from './timelineStore.svelte';

interface Row {
  id: string;
  text?: string;
}

const rows = (from: number, count: number): Row[] => Array.from({ length: count }, (_, i) => ({ id: `m${from + i}` }));
const ids = (list: readonly Row[]) => list.map((row) => row.id);

function scroller(nearBottom: boolean) {
  const calls: string[] = [];
  const fake: Scroller = {
    toEnd: () => void calls.push('end'),
    nearBottom: () => nearBottom,
    keepPosition: async (apply) => {
      calls.push('keep');
      apply();
    },
    toMessage: () => undefined,
  };
  return { fake, calls };
}

function storeWith(source: Partial<PageSource<Row>>) {
  const full: PageSource<Row> = { readCache: async () => [], fetchPage: async () => [], ...source };
  let store!: TimelineStore<Row>;
  const cleanup = $effect.root(() => {
    store = new TimelineStore(full, async () => 'dev-me');
  });
  return { store, cleanup };
}

describe('timeline store', () => {
  it('shows the cached page at once, then the newest page, with "more" after a full page', async () => {
    let answer: (page: Row[]) => void = () => undefined;
    const { store, cleanup } = storeWith({
      readCache: async () => [{ id: 'm1', text: 'cached' }],
      fetchPage: () => new Promise((resolve) => (answer = resolve)),
    });
    const { fake, calls } = scroller(true);
    store.scroller = fake;
    store.open('c1');
    const loading = store.load();
    await settle();
    expect([ids(store.records), store.loading]).toEqual([['m1'], true]);
    answer(rows(1, PAGE_SIZE));
    expect(await loading).toEqual({ status: 'loaded' });
    expect([store.records.length, store.hasMore, store.loading, calls]).toEqual([
      PAGE_SIZE,
      true,
      false,
      ['end', 'end'],
    ]);
    cleanup();
  });

  it('drops the answers of a scope it has left, and reports a failure of the open one', async () => {
    const pages = new Map<string, Promise<Row[]>>([
      ['old', new Promise((resolve) => setTimeout(() => resolve(rows(1, 3)), 5))],
      ['new', Promise.reject(new TimeoutError('Timed out loading messages.'))],
    ]);
    const { store, cleanup } = storeWith({ fetchPage: (scope) => pages.get(scope)! });
    store.open('old');
    const first = store.load();
    store.open('new');
    const second = store.load();
    expect(await first).toEqual({ status: 'stale' });
    expect((await second).status).toBe('failed');
    expect([ids(store.records), store.loading]).toEqual([[], false]);
    cleanup();
  });

  it('puts older pages in front without repeats, keeping the position, until a short page', async () => {
    const fetchPage = vi.fn(async (_scope: string, options: { before?: string }) =>
      options.before ? [...rows(100, PAGE_SIZE - 1), { id: 'm200' }] : rows(200, PAGE_SIZE),
    );
    const { store, cleanup } = storeWith({ fetchPage });
    const { fake, calls } = scroller(false);
    store.scroller = fake;
    store.open('c1');
    await store.load();
    expect(await store.loadOlder('dev-me')).toBe(true);
    expect(fetchPage).toHaveBeenLastCalledWith('c1', { limit: PAGE_SIZE, before: 'm200', deviceId: 'dev-me' });
    expect([store.records.length, store.hasMore, calls.includes('keep')]).toEqual([PAGE_SIZE * 2 - 1, true, true]);
    expect(ids(store.records.slice(PAGE_SIZE - 2, PAGE_SIZE))).toEqual(['m148', 'm200']);
    cleanup();
  });

  it('fetches every older page in turn and puts them in front in one step', async () => {
    // m0..m249 on the server, newest page first; each page ends before the previous page's oldest.
    const fetchPage = vi.fn(async (_scope: string, options: { before?: string }) => {
      const end = options.before ? Number(options.before.slice(1)) : 250;
      return rows(Math.max(0, end - PAGE_SIZE), Math.min(PAGE_SIZE, end));
    });
    const { store, cleanup } = storeWith({ fetchPage });
    const { fake, calls } = scroller(false);
    store.scroller = fake;
    store.open('c1');
    await store.load();
    // Each page is worked on while the next one is already requested.
    const seen: string[] = [];
    const onPage = (page: readonly Row[]) => seen.push(`${page[0].id} after ${fetchPage.mock.calls.length} fetches`);
    expect(await store.loadOlder('dev-me', { untilBeginning: true, onPage })).toBe(true);
    expect(fetchPage.mock.calls.map(([, options]) => options.before)).toEqual([
      undefined,
      'm200',
      'm150',
      'm100',
      'm50',
      'm0',
    ]);
    expect(seen).toEqual(['m150 after 3 fetches', 'm100 after 4 fetches', 'm50 after 5 fetches', 'm0 after 6 fetches']);
    expect([ids(store.records), store.hasMore, store.loadingOlder]).toEqual([ids(rows(0, 250)), false, false]);
    expect(calls.filter((call) => call === 'keep')).toEqual(['keep']);
    cleanup();
  });

  it('keeps what arrived before a failing page, and drops pages for a list replaced meanwhile', async () => {
    let failAt = 'm100';
    let replaceAt = '';
    const holder: { store?: TimelineStore<Row> } = {};
    const fetchPage = vi.fn(async (_scope: string, options: { before?: string }) => {
      if (options.before === failAt) throw new TimeoutError('Timed out loading messages.');
      if (options.before === replaceAt) holder.store!.update(() => rows(900, 3));
      const end = options.before ? Number(options.before.slice(1)) : 250;
      return end > 0 ? rows(end - PAGE_SIZE, PAGE_SIZE) : [];
    });
    const { store, cleanup } = storeWith({ fetchPage });
    holder.store = store;
    store.open('c1');
    await store.load();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await store.loadOlder('dev-me', { untilBeginning: true })).toBe(true);
    expect([store.records[0].id, store.records.length, store.hasMore]).toEqual(['m100', 150, true]);

    failAt = '';
    replaceAt = 'm50';
    expect(await store.loadOlder('dev-me', { untilBeginning: true })).toBe(false);
    expect(ids(store.records)).toEqual(['m900', 'm901', 'm902']);
    cleanup();
  });

  it('appends a live record once, following only a reader at the end; an own send always scrolls', async () => {
    const { store, cleanup } = storeWith({});
    store.open('c1');
    await store.load();
    const away = scroller(false);
    store.scroller = away.fake;
    expect([store.receive({ id: 'a' }), store.receive({ id: 'a' })]).toEqual([true, false]);
    expect(away.calls).toEqual([]);
    store.addOwn({ id: 'a' });
    store.addOwn({ id: 'b' });
    expect([ids(store.records), away.calls]).toEqual([
      ['a', 'b'],
      ['end', 'end'],
    ]);
    cleanup();
  });
});

const ratchetEntry = {
  device_id: 'dev-me',
  ciphertext: 'c',
  nonce: 'n',
  sender_public_key: 'pk-bob',
  ratchet_header_json: '{}',
};
const encrypted = (id: string, fields: Partial<EncryptedMessage> = {}): EncryptedMessage => ({
  id,
  is_encrypted: true,
  recipients: [ratchetEntry],
  ...fields,
});

describe('decryption scheduler', () => {
  function scheduler(kind: 'direct' | 'channel', devices = [{ device_id: 'bob-1', public_key: 'pk-bob' }]) {
    const started: string[] = [];
    const finish = new Map<string, (text: string | null) => void>();
    const done: [string, string | null][] = [];
    let unit!: DecryptionScheduler;
    const cleanup = $effect.root(() => {
      unit = new DecryptionScheduler(
        kind,
        {
          decryptRatchetText: async (message, _entry, context) => {
            started.push(message.id);
            context.setTextState(message.id, { status: 'loading', text: null });
            const text = await new Promise<string | null>((resolve) => finish.set(message.id, resolve));
            context.setTextState(message.id, { status: 'done', text } satisfies TextState);
            return 'settled';
          },
          decryptAttachment: async (message, context) => {
            context.setAttachmentState(message.id, { status: 'loading' });
            return 'settled';
          },
        },
        { devices: () => devices },
        (id, text) => void done.push([id, text]),
      );
    });
    return { unit, started, finish, done, cleanup };
  }

  it('starts each ratchet text once, only with a device id and a device list, and settles when done', async () => {
    const list = [encrypted('e1'), { id: 'p1', content: 'plain' }, encrypted('e2', { recipients: [] })];
    const idle = scheduler('channel', []);
    idle.unit.schedule(list, { deviceId: 'dev-me', privateKey: 'k' });
    expect(idle.started).toEqual([]);
    idle.cleanup();

    const { unit, started, finish, done, cleanup } = scheduler('channel');
    unit.schedule(list, { deviceId: null, privateKey: null });
    unit.schedule(list, { deviceId: 'dev-me', privateKey: 'k' });
    unit.schedule(list, { deviceId: 'dev-me', privateKey: 'k' });
    expect(started).toEqual(['e1']);
    expect(unit.settled(list, 'dev-me')).toBe(false);
    finish.get('e1')!(null);
    await settle();
    expect([unit.settled(list, 'dev-me'), done]).toEqual([true, [['e1', null]]]);
    cleanup();
  });

  it('counts a legacy direct message with content as settled and never starts it', () => {
    const legacy = encrypted('l1', { content: 'sealed', nonce: 'n' });
    const { unit, started, cleanup } = scheduler('direct');
    unit.schedule([legacy], { deviceId: 'dev-me', privateKey: 'k' });
    expect([started, unit.settled([legacy], 'dev-me')]).toEqual([[], true]);
    const asChannel = scheduler('channel');
    expect(asChannel.unit.settled([legacy], 'dev-me')).toBe(false);
    asChannel.cleanup();
    cleanup();
  });

  it('starts attachments only with the private key, and forgets every state on reset', () => {
    const withFile = encrypted('f1', { attachment_url: '/u/x', attachment_nonce: 'n' });
    const { unit, cleanup } = scheduler('channel');
    unit.schedule([withFile], { deviceId: 'dev-me', privateKey: null });
    expect(unit.attachmentStates.has('f1')).toBe(false);
    unit.schedule([withFile], { deviceId: 'dev-me', privateKey: 'k' });
    flushSync();
    expect(unit.attachmentStates.get('f1')).toEqual({ status: 'loading' });
    unit.reset();
    expect([unit.attachmentStates.size, unit.textStates.size]).toEqual([0, 0]);
    cleanup();
  });
});

describe('composer', () => {
  function composer(kind: 'channel' | 'conversation' = 'conversation') {
    const gateway = new FakeGateway();
    let unit!: ComposerState;
    const cleanup = $effect.root(() => {
      unit = new ComposerState(kind, gateway);
    });
    return { unit, gateway, cleanup };
  }

  it('refuses a file over the limit and takes one at the limit', () => {
    const { unit, cleanup } = composer();
    const sized = (size: number) => ({ name: 'f.bin', size }) as File;
    expect(unit.attach(sized(ATTACHMENT_LIMIT_BYTES + 1))).toBe(false);
    expect(unit.file).toBeNull();
    expect(unit.attach(sized(ATTACHMENT_LIMIT_BYTES))).toBe(true);
    expect(unit.hasContent).toBe(true);
    cleanup();
  });

  it('sends the trimmed text once at a time, empties on success and keeps everything on failure', async () => {
    const { unit, cleanup } = composer();
    unit.switchTo('c1');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    unit.text = '  hi  ';
    const sent: string[] = [];
    let release: () => void = () => undefined;
    const first = unit.submit((text) => {
      sent.push(text);
      return new Promise<void>((resolve) => (release = resolve));
    }, 'Failed:');
    expect(await unit.submit(async () => undefined, 'Failed:')).toEqual({ kind: 'skipped' });
    release();
    expect([await first, sent, unit.text]).toEqual([{ kind: 'sent' }, ['hi'], '']);

    unit.text = 'again';
    const failed = await unit.submit(() => Promise.reject(new TimeoutError('Timed out sending message.')), 'Failed:');
    expect([failed, unit.text, unit.sending]).toEqual([{ kind: 'timeout' }, 'again', false]);
    vi.restoreAllMocks();
    cleanup();
  });

  it('announces typing once per interval per scope, in its own scope field', () => {
    const { unit, gateway, cleanup } = composer('conversation');
    unit.switchTo(`dm-${Math.random()}`);
    unit.text = '   ';
    unit.announceTyping();
    unit.text = 'h';
    unit.announceTyping();
    unit.text = 'he';
    unit.announceTyping();
    expect(gateway.sent).toHaveLength(1);
    expect(Object.keys(gateway.sent[0].payload as object)).toEqual(['conversation_id']);
    cleanup();
  });
});

describe('announcer', () => {
  it('announces an encrypted message only once its text is known, and a failed one never', () => {
    const shown: string[][] = [];
    const announcer = new Announcer((title, body) => void shown.push([title, body]));
    announcer.afterDecryption('e1', 'bob');
    announcer.afterDecryption('e2', 'bob');
    announcer.textDone('e2', null);
    announcer.textDone('e1', 'hello');
    announcer.textDone('e1', 'hello');
    announcer.textDone('other', 'not waiting');
    expect(shown).toEqual([['bob', 'hello']]);
  });
});
