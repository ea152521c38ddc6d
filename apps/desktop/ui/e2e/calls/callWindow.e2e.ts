// A video call with screen sharing between the real desktop window (the native media service,
// test sources as devices) and a person in headless Chromium (fake devices), started from the
// conversation header and driven through the call overlay on both sides: each hears the other,
// the window draws the pictures it receives on the real screen, and a share stopped with the
// window's own "Stop sharing" control ends on the other side too. Hanging up after the shares
// leaves the window able to take the next call.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, button, newPerson, openDevice, type Device, type Person } from '../chat/people';
import { grabScreen } from '../media/screen';
import { launchChromiumWithFakeDevices } from '../media/fakeDevices';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startUiServer, type UiServer } from '../support/uiServer';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { openSignedIn, waitFor } from '../window/signedIn';
import {
  HEARD,
  openConversation,
  overlay,
  peerLoudness,
  peerLoudnessScript,
  SILENT,
  waitForHeading,
  waitForPicture,
} from './callPages';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let desktop: DesktopSession;
let windowPerson: Person;
let chrome: Device;

beforeAll(async () => {
  [server, ui, browser, desktop] = await Promise.all([
    startReferenceServer(),
    startUiServer(),
    launchChromiumWithFakeDevices(),
    startDesktopSession(),
  ]);
  windowPerson = await newPerson(server.origin, 'winnie');
  const chromePerson = await newPerson(server.origin, 'chris');
  await api(server.origin, windowPerson.token, 'POST', '/conversations', { participant_id: chromePerson.id });
  chrome = await openDevice(browser, ui.origin, server.origin, chromePerson);
  await openConversation(chrome.page, windowPerson.username);

  const login = await api<{ token: string; refresh_token: string; user: unknown }>(
    server.origin,
    '',
    'POST',
    '/auth/login',
    {
      email: windowPerson.email,
      password: windowPerson.password,
    },
  );
  await openSignedIn(desktop.driver, server.origin, {
    token: login.token,
    refreshToken: login.refresh_token,
    user: login.user,
  });
});

afterAll(async () => {
  expect(chrome?.problems.list ?? []).toEqual([]);
  await browser?.close();
  await desktop?.stop();
  await Promise.all([server?.stop(), ui?.stop()]);
});

// --- the window, through its page and the real screen ------------------------------------------

const started = Date.now();
/** Marks progress in the suite's output, so a stalled step is found at once. */
const step = (what: string) => console.log(`${((Date.now() - started) / 1000).toFixed(1)} s: ${what}`);
const run = <T>(body: string) => desktop.driver.run<T>(body);
const click = (selector: string) => desktop.driver.click(selector);
const control = (label: string) => `[aria-label="Call"] button[aria-label="${label}"]`;
const windowHeading = (text: string) =>
  run(
    waitFor(`return document.querySelector('[aria-label="Call"] h2')?.textContent === ${JSON.stringify(text)};`, text),
  );
// The host's own sharing control: whether it shows, or pressing one of its buttons.
const shareControl = (press?: 'stop') =>
  `return (await globalThis.__TESMORA_HOST__.invoke('plugin:media|share_control', ${JSON.stringify(press ? { press } : {})}, {})).shown;`;
const windowWaitsFor = (selector: string) =>
  run(waitFor(`return !!document.querySelector(${JSON.stringify(selector)});`, selector));

/** The window's picture of this label once it has frames, with its box in the view. */
const windowPicture = (label: string) =>
  run<{ x: number; y: number; width: number; height: number }>(
    waitFor(
      `const video = document.querySelector('[aria-label="Call"] video[aria-label=${JSON.stringify(label)}]');
       if (!video || video.videoWidth === 0) return null;
       const box = video.getBoundingClientRect();
       return { x: box.x, y: box.y, width: box.width, height: box.height };`,
      `frames in ${label}`,
    ),
  );

/**
 * Whether the screen shows a picture in that box of the view: the page leaves the element black,
 * so anything else there was drawn by the host.
 */
async function drawnOnScreen(box: { x: number; y: number; width: number; height: number }): Promise<boolean> {
  const origin = await desktop.driver.windowRect();
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    const screen = await grabScreen(desktop.display);
    let lit = 0;
    let total = 0;
    for (let y = Math.ceil(box.y) + 4; y < box.y + box.height - 4; y += 2) {
      for (let x = Math.ceil(box.x) + 4; x < box.x + box.width - 4; x += 2) {
        const i = ((origin.y + y) * screen.width + origin.x + x) * 3;
        total += 1;
        if (screen.pixels[i] + screen.pixels[i + 1] + screen.pixels[i + 2] > 60) lit += 1;
      }
    }
    if (total > 0 && lit / total > 0.05) return true;
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  return false;
}

describe('a call between the desktop window and Chromium', () => {
  it(
    'holds a video call with screen shares both ways, heard and drawn in the window',
    { timeout: 300_000 },
    async () => {
      await run(waitFor(`return !!document.querySelector('.conversation');`, 'the conversation list'));
      await click('.conversation');
      await windowWaitsFor('button[aria-label="Video call"]');
      await click('button[aria-label="Video call"]');
      await windowHeading('Calling...');

      await waitForHeading(chrome.page, 'Incoming call');
      await button(chrome.page, 'Accept').click();
      await waitForHeading(chrome.page, 'Connected');
      await windowHeading('Connected');

      // Voices both ways; the window's level falls silent when Chromium mutes.
      expect(await run<number>(peerLoudnessScript(3_000))).toBeGreaterThan(HEARD);
      expect(await peerLoudness(chrome.page)).toBeGreaterThan(HEARD);
      await button(chrome.page, 'Mute mic').click();
      await chrome.page.waitForTimeout(1_000);
      expect(await run<number>(peerLoudnessScript(2_000))).toBeLessThan(SILENT);
      await button(chrome.page, 'Unmute mic').click();
      // Pictures both ways; the window's are drawn by the host where the page lays them out.
      await waitForPicture(chrome.page, 'Peer video');
      expect(await drawnOnScreen(await windowPicture('Peer video'))).toBe(true);

      step('window shares');
      // The window shares its screen, then stops with its own sharing control.
      await click(control('Share your screen'));
      await windowWaitsFor(control('Stop sharing your screen'));
      await overlay(chrome.page)
        .getByText(`${windowPerson.username} is sharing their screen`)
        .waitFor({ timeout: 30_000 });
      await waitForPicture(chrome.page, 'Shared screen');
      step('pressing Stop sharing');
      expect(await run<boolean>(shareControl())).toBe(true);
      await run(shareControl('stop'));
      step('share stopped in the window');
      await windowWaitsFor(control('Share your screen'));
      await expect
        .poll(() => overlay(chrome.page).getByText('is sharing their screen').count(), { timeout: 30_000 })
        .toBe(0);
      step('back to the camera');
      await waitForPicture(chrome.page, 'Peer video');

      step('chromium shares');
      // Chromium shares its screen: the window shows it big, the camera small, and still hears them.
      await button(chrome.page, 'Share your screen').click();
      await windowWaitsFor('[aria-label="Call"] .sharing-label');
      expect(await drawnOnScreen(await windowPicture('Shared screen'))).toBe(true);
      await windowPicture('Peer camera');
      expect(await run<number>(peerLoudnessScript(3_000))).toBeGreaterThan(HEARD);
      await button(chrome.page, 'Stop sharing your screen').click();
      await run(waitFor(`return !document.querySelector('[aria-label="Call"] .sharing-label');`, 'the share to end'));
      await windowPicture('Peer video');

      // The window hangs up from its overlay; its media service must stay alive: a second call,
      // from Chromium and ended there, connects and is heard in the window.
      step('the window hangs up');
      await click(control('Hang up'));
      await Promise.all([windowHeading('Call ended'), waitForHeading(chrome.page, 'Call ended', 10_000)]);
      await run(waitFor(`return !document.querySelector('[aria-label="Call"] h2');`, 'the overlay to go'));
      step('chromium calls again');
      await button(chrome.page, 'Voice call').click();
      await windowHeading('Incoming call');
      await click(control('Accept'));
      await Promise.all([windowHeading('Connected'), waitForHeading(chrome.page, 'Connected')]);
      expect(await run<number>(peerLoudnessScript(3_000))).toBeGreaterThan(HEARD);
      step('chromium hangs up');
      await button(chrome.page, 'Hang up').click();
      await windowHeading('Call ended');
    },
  );
});
