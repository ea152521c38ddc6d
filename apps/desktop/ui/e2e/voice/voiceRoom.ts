// Three people in one server with a voice channel, each in their own Chromium context whose
// microphone is the fake capture device playing a voice loop, with the probe watching each page.
import { rm } from 'node:fs/promises';
import type { Browser, Page } from 'playwright-core';
import { expect } from 'vitest';
import { api, button, channelButton, newPerson, openDevice, type Device, type Person } from '../chat/people';
import { launchChromium } from '../support/chromium';
import { startGate, type Gate } from '../support/gate';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startUiServer, type UiServer } from '../support/uiServer';
import { writeVoiceLoop } from './microphone';
import { probeScript } from './probe';

export const VOICE_CHANNEL = 'lounge';

export interface VoiceRoom {
  server: ReferenceServer;
  ui: UiServer;
  browser: Browser;
  /** Carol reaches the server through this gate, so her network can be cut alone. */
  gate: Gate;
  /** Alice, bob and carol. */
  persons: Person[];
  /** Their pages in Chromium (without alice when she uses another client). */
  people: Device[];
  serverId: string;
  channelId: string;
  stop(): Promise<void>;
}

export function launchChromiumWithMicrophone(audioFile: string, extra: string[] = []): Promise<Browser> {
  return launchChromium([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${audioFile}`,
    '--autoplay-policy=no-user-gesture-required',
    ...extra,
  ]);
}

/** With `aliceElsewhere`, alice is not opened in Chromium (the suite opens her in the window). */
export async function startVoiceRoom({ aliceElsewhere = false } = {}): Promise<VoiceRoom> {
  const audioFile = await writeVoiceLoop();
  const [server, ui, browser] = await Promise.all([
    startReferenceServer(),
    startUiServer(),
    launchChromiumWithMicrophone(audioFile),
  ]);
  const gate = await startGate(server.port);
  const people: Person[] = [];
  for (const prefix of ['alice', 'bob', 'carol']) people.push(await newPerson(server.origin, prefix));
  const [owner, ...guests] = people;
  const created = await api<{ id: string }>(server.origin, owner.token, 'POST', '/servers', { name: 'Voice Club' });
  const channel = await api<{ id: string }>(server.origin, owner.token, 'POST', `/servers/${created.id}/channels`, {
    name: VOICE_CHANNEL,
    channel_type: 'voice',
  });
  await api(server.origin, owner.token, 'POST', `/servers/${created.id}/channels`, {
    name: 'general',
    channel_type: 'text',
  });
  const invite = await api<{ code: string }>(server.origin, owner.token, 'POST', `/servers/${created.id}/invites`, {});
  for (const guest of guests) await api(server.origin, guest.token, 'POST', `/invites/${invite.code}`, {});
  const devices: Device[] = [];
  for (const [index, person] of people.entries()) {
    if (index === 0 && aliceElsewhere) continue;
    const origin = index === 2 ? gate.origin : server.origin;
    devices.push(await openDevice(browser, ui.origin, origin, person, probeScript));
  }
  return {
    server,
    ui,
    browser,
    gate,
    persons: people,
    people: devices,
    serverId: created.id,
    channelId: channel.id,
    async stop() {
      for (const device of devices) expect(device.problems.list).toEqual([]);
      await browser.close();
      await gate.stop();
      await Promise.all([server.stop(), ui.stop(), rm(audioFile, { force: true })]);
    },
  };
}

export const panel = (page: Page) => page.locator('.voice-panel');
export const tile = (page: Page, username: string) => panel(page).locator('.tile').filter({ hasText: username });

/** The tile's spoken description: the name, then ", muted" and ", speaking" while they hold. */
export async function tileState(page: Page, username: string): Promise<string> {
  return (
    (await tile(page, username)
      .getAttribute('aria-label', { timeout: 5_000 })
      .catch(() => null)) ?? 'absent'
  )
    .replace(username, '')
    .trim();
}

/** The sidebar's line under the voice channel, as shown. */
export async function rosterLine(page: Page): Promise<string> {
  const line = page
    .locator('.sidebar .row')
    .filter({ has: page.locator('.channel .name', { hasText: new RegExp(`^${VOICE_CHANNEL}$`) }) })
    .locator('.voice-line');
  return (await line.locator('span').allTextContents()).join(' ');
}

export async function openVoiceChannel(page: Page): Promise<void> {
  await channelButton(page, VOICE_CHANNEL).click();
  await panel(page).waitFor();
}

/** Clicks join and waits for the controls of a connected channel. */
export async function joinVoice(page: Page): Promise<void> {
  await button(page, 'Join Voice Channel').click();
  await button(page, 'Disconnect').waitFor({ timeout: 20_000 });
}

export async function micId(device: Device): Promise<string> {
  const id = await device.page.evaluate(() =>
    (globalThis as unknown as { __voiceProbe: { micId(): string | null } }).__voiceProbe.micId(),
  );
  if (!id) throw new Error(`${device.person.username} has no microphone`);
  return id;
}

/** The level at which `listener` receives `speaker`'s microphone, measured over one second. */
export async function levelHeard(listener: Device, speaker: Device): Promise<number> {
  const id = await micId(speaker);
  return listener.page.evaluate(
    (streamId) =>
      (
        globalThis as unknown as { __voiceProbe: { level(id: string, ms: number): Promise<number> } }
      ).__voiceProbe.level(streamId, 1000),
    id,
  );
}

/** Waits until `listener` hears `speaker` above the speaking threshold. */
export async function expectHears(listener: Device, speaker: Device): Promise<void> {
  await expect
    .poll(() => levelHeard(listener, speaker), {
      timeout: 30_000,
      interval: 500,
      message: `${listener.person.username} hears ${speaker.person.username}`,
    })
    .toBeGreaterThan(12);
}

/** Waits until what `listener` receives from `speaker` is silence. */
export async function expectSilence(listener: Device, speaker: Device): Promise<void> {
  await expect
    .poll(() => levelHeard(listener, speaker), {
      timeout: 20_000,
      interval: 500,
      message: `${listener.person.username} hears nothing from ${speaker.person.username}`,
    })
    .toBeLessThan(1);
}

export async function openConnections(device: Device): Promise<number> {
  return device.page.evaluate(() =>
    (globalThis as unknown as { __voiceProbe: { openConnections(): number } }).__voiceProbe.openConnections(),
  );
}
