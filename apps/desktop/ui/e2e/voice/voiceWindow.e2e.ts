// The desktop window (the native media service behind the standard API, a test tone as its
// microphone) in a voice channel with two people in Chromium, all driven through the page: each
// of the three receives audible sound from both others.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signInThroughApi, type Device } from '../chat/people';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { openSignedIn, waitFor } from '../window/signedIn';
import { probeScript } from './probe';
import { joinVoice, openVoiceChannel, startVoiceRoom, tileState, VOICE_CHANNEL, type VoiceRoom } from './voiceRoom';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

let room: VoiceRoom;
let desktop: DesktopSession;

beforeAll(async () => {
  [room, desktop] = await Promise.all([startVoiceRoom({ aliceElsewhere: true }), startDesktopSession()]);
}, 180_000);

afterAll(async () => {
  await desktop?.stop();
  await room?.stop();
});

/** Levels of everything a Chromium page receives, over one second. */
const chromiumLevels = (device: Device) =>
  device.page.evaluate(() =>
    (globalThis as unknown as { __voiceProbe: { levels(ms: number): Promise<number[]> } }).__voiceProbe.levels(1000),
  );

describe('the desktop window in a voice channel', () => {
  it('hears both Chromium peers and is heard by both', async () => {
    const { driver } = desktop;
    const alice = room.persons[0];
    const login = await signInThroughApi(room.server.origin, alice);
    await openSignedIn(driver, room.server.origin, {
      token: login.token,
      refreshToken: login.refresh_token,
      user: login.user,
    });
    await driver.run(waitFor(`return document.readyState === 'complete' && !!globalThis.__TESMORA_HOST__;`, 'the app'));
    // The probe watches the window's page as it does the browsers'; the app creates its
    // connections later, through the names the probe wraps.
    await driver.run(`${probeScript}; return true;`);

    const [bob, carol] = room.people;
    for (const device of [bob, carol]) {
      await openVoiceChannel(device.page);
      await joinVoice(device.page);
    }

    // The window opens the channel from the sidebar and joins with the panel's button.
    await driver.run(
      waitFor(
        `const first = document.querySelector('.sidebar li:first-child .channel .name');
         return first && first.textContent.trim() === ${JSON.stringify(VOICE_CHANNEL)};`,
        'the voice channel in the sidebar',
      ),
    );
    await driver.click('.sidebar li:first-child .channel');
    await driver.run(waitFor(`return !!document.querySelector('.voice-panel .join');`, 'the voice panel'));
    await driver.click('.voice-panel .join');
    await driver.run(
      waitFor(`return !!document.querySelector('.voice-panel button[title="Disconnect"]');`, 'the connected panel'),
    );
    await driver.run(waitFor(`return document.querySelectorAll('.voice-panel .tile').length === 2;`, 'two tiles'));

    // Chromium: both far participants audible, the window's stream among them.
    for (const device of [bob, carol]) {
      await expect
        .poll(async () => (await chromiumLevels(device)).filter((level) => level > 12).length, {
          timeout: 60_000,
          interval: 1_000,
          message: `${device.person.username} hears both others`,
        })
        .toBe(2);
    }
    // The window: both Chromium streams audible through its own analysers.
    await expect
      .poll(
        async () =>
          (await driver.run<number[]>(`return await globalThis.__voiceProbe.levels(1000);`)).filter(
            (level) => level > 12,
          ).length,
        { timeout: 60_000, interval: 1_000, message: 'the window hears both others' },
      )
      .toBe(2);
    // The window's own speaking detection sees the Chromium voices, and Chromium sees the window's.
    await driver.run(
      waitFor(
        `return document.querySelectorAll('.voice-panel .tile.speaking').length === 2;`,
        'both Chromium peers speaking',
      ),
    );
    await expect.poll(() => tileState(bob.page, alice.username), { timeout: 30_000 }).toBe(', speaking');
  }, 300_000);
});
