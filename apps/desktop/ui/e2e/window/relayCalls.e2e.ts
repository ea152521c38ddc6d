// Direct calls driven through the call overlay that may only go through a TURN relay (Debian's
// coturn on this machine, sharing its secret with the reference server): the test alone restricts
// every connection to relayed candidates. The desktop window (native media service) and Chromium
// hear each other through the relay; with credentials the relay refuses, a call ends as a failed
// connection does, on both sides and in bounded time.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, button, newPerson, openDevice, type Device, type Person } from '../chat/people';
import { HEARD, openConversation, peerLoudness, peerLoudnessScript, waitForHeading } from '../calls/callPages';
import { launchChromiumWithFakeDevices } from '../media/fakeDevices';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import {
  expiredCredentials,
  forgedCredentials,
  startTurnRelay,
  type IceServer,
  type TurnRelay,
} from '../support/turnRelay';
import { startUiServer, type UiServer } from '../support/uiServer';
import { startDesktopSession, type DesktopSession } from './desktopSession';
import { openSignedIn, waitFor } from './signedIn';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

/**
 * Page script: every connection the app opens from now on may use relayed candidates only (with
 * `iceServers` in place of the server's, when given), and the types of the candidates it gathers
 * are kept in `__gatheredTypes`.
 */
const relayOnly = (iceServers?: IceServer[]) => `(() => {
  const Base = globalThis.RTCPeerConnection;
  const servers = ${JSON.stringify(iceServers ?? null)};
  globalThis.__gatheredTypes = [];
  globalThis.RTCPeerConnection = class extends Base {
    constructor(configuration = {}) {
      super({ ...configuration, ...(servers ? { iceServers: servers } : {}), iceTransportPolicy: 'relay' });
      this.addEventListener('icecandidate', (event) => {
        const type = / typ (\\w+)/.exec(event.candidate?.candidate ?? '')?.[1];
        if (type) globalThis.__gatheredTypes.push(type);
      });
    }
  };
})();`;

const GATHERED_TYPES = '[...new Set(globalThis.__gatheredTypes)]';

let turn: TurnRelay;
let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let desktop: DesktopSession;
let people: Record<'winnie' | 'chris' | 'dana', Person>;

beforeAll(async () => {
  turn = await startTurnRelay();
  [server, ui, browser, desktop] = await Promise.all([
    startReferenceServer({ turn: { urls: [turn.url], secretFile: turn.secretFile } }),
    startUiServer(),
    launchChromiumWithFakeDevices(),
    startDesktopSession(),
  ]);
  people = {
    winnie: await newPerson(server.origin, 'winnie'),
    chris: await newPerson(server.origin, 'chris'),
    dana: await newPerson(server.origin, 'dana'),
  };
  const { winnie, chris, dana } = people;
  await api(server.origin, winnie.token, 'POST', '/conversations', { participant_id: chris.id });
  await api(server.origin, dana.token, 'POST', '/conversations', { participant_id: chris.id });
  const login = await api<{ token: string; refresh_token: string; user: unknown }>(
    server.origin,
    '',
    'POST',
    '/auth/login',
    { email: winnie.email, password: winnie.password },
  );
  await openSignedIn(desktop.driver, server.origin, {
    token: login.token,
    refreshToken: login.refresh_token,
    user: login.user,
  });
  await run(waitFor(`return !!document.querySelector('.conversation');`, 'the conversation list'));
  await desktop.driver.click('.conversation');
  await run(waitFor(`return !!document.querySelector('button[aria-label="Voice call"]');`, 'the call button'));
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await desktop?.stop();
  await Promise.all([server?.stop(), ui?.stop()]);
  await turn?.stop();
});

// --- the window, through its page ----------------------------------------------------------------

const run = <T>(body: string) => desktop.driver.run<T>(body);
const windowHeading = (text: string) =>
  run(
    waitFor(`return document.querySelector('[aria-label="Call"] h2')?.textContent === ${JSON.stringify(text)};`, text),
  );
/** For headings that may take longer than one page script may run. */
const windowHeadingBecomes = (text: string, timeout: number) =>
  expect
    .poll(() => run<string | null>(`return document.querySelector('[aria-label="Call"] h2')?.textContent ?? null;`), {
      timeout,
    })
    .toBe(text);

/** Opens the person in Chromium, relaying only, with those ICE servers in place of the server's if given. */
async function openRelayOnly(person: Person, iceServers?: IceServer[]): Promise<Device> {
  return openDevice(browser, ui.origin, server.origin, person, relayOnly(iceServers));
}

/** The TURN credentials the server hands this person, made into ones the relay refuses. */
async function refusedServers(person: Person, forge: (servers: IceServer[]) => IceServer[]): Promise<IceServer[]> {
  const answer = await api<{ ice_servers: IceServer[] }>(server.origin, person.token, 'GET', '/calls/turn-credentials');
  return forge(answer.ice_servers);
}

const gatheredIn = (device: Device) => device.page.evaluate<string[]>(GATHERED_TYPES);
const gatheredInWindow = () => run<string[]>(`return ${GATHERED_TYPES};`);

describe('calls through a TURN relay, driven through the call overlay', () => {
  it(
    'connects the desktop window and Chromium through the relay alone, each hearing the other',
    { timeout: 240_000 },
    async () => {
      const chrome = await openRelayOnly(people.chris);
      await openConversation(chrome.page, people.winnie.username);
      await run(`${relayOnly()} return true;`);

      await desktop.driver.click('button[aria-label="Voice call"]');
      await windowHeading('Calling...');
      await waitForHeading(chrome.page, 'Incoming call');
      await button(chrome.page, 'Accept').click();
      await Promise.all([waitForHeading(chrome.page, 'Connected', 60_000), windowHeading('Connected')]);

      expect(await run<number>(peerLoudnessScript(3_000))).toBeGreaterThan(HEARD);
      expect(await peerLoudness(chrome.page)).toBeGreaterThan(HEARD);
      expect(await gatheredInWindow()).toEqual(['relay']);
      expect(await gatheredIn(chrome)).toEqual(['relay']);

      await button(chrome.page, 'Hang up').click();
      await windowHeading('Call ended');
      expect(chrome.problems.list).toEqual([]);
      await chrome.context.close();
    },
  );

  // Credentials the relay refuses, in place of the server's answer on both sides.
  const refused: [string, (servers: IceServer[]) => IceServer[]][] = [
    ['expired', (servers) => expiredCredentials(servers, turn.secret)],
    ['wrongly signed', forgedCredentials],
  ];

  it.each(refused)(
    'ends a call between Chromium pages whose relay refuses %s credentials as a failed connection, on both sides',
    { timeout: 120_000 },
    async (_, forge) => {
      const [caller, callee] = await Promise.all([
        openRelayOnly(people.dana, await refusedServers(people.dana, forge)),
        openRelayOnly(people.chris, await refusedServers(people.chris, forge)),
      ]);
      await openConversation(caller.page, people.chris.username);
      await openConversation(callee.page, people.dana.username);
      await button(caller.page, 'Voice call').click();
      await waitForHeading(callee.page, 'Incoming call');
      await button(callee.page, 'Accept').click();
      // Well before the caller's ring would have given up (45 s).
      await Promise.all([caller, callee].map((device) => waitForHeading(device.page, 'Call disconnected', 40_000)));
      for (const device of [caller, callee]) expect(await gatheredIn(device)).toEqual([]);
      await Promise.all([caller.context.close(), callee.context.close()]);
    },
  );

  it(
    'ends a call between the desktop window and Chromium whose relay refuses the credentials, on both sides',
    { timeout: 120_000 },
    async () => {
      const chrome = await openRelayOnly(people.chris, await refusedServers(people.chris, forgedCredentials));
      await openConversation(chrome.page, people.winnie.username);
      await run(`${relayOnly(await refusedServers(people.winnie, forgedCredentials))} return true;`);

      await desktop.driver.click('button[aria-label="Voice call"]');
      await waitForHeading(chrome.page, 'Incoming call');
      await button(chrome.page, 'Accept').click();
      await Promise.all([
        waitForHeading(chrome.page, 'Call disconnected', 40_000),
        windowHeadingBecomes('Call disconnected', 40_000),
      ]);
      expect(await gatheredInWindow()).toEqual([]);
      expect(await gatheredIn(chrome)).toEqual([]);
      await chrome.context.close();
    },
  );
});
