// A voice channel of three people in Chromium on the reference server, driven through the page:
// everyone hears everyone (measured on the received audio), speaking, mute and deafen as the
// others see them, leaving and re-joining, two people joining at once, a refused microphone, a
// gateway that comes back while in the channel, and connections that fail.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { button, channelButton, openDevice, type Device } from '../chat/people';
import {
  expectHears,
  expectSilence,
  joinVoice,
  launchChromiumWithMicrophone,
  openConnections,
  openVoiceChannel,
  panel,
  rosterLine,
  startVoiceRoom,
  tileState,
  type VoiceRoom,
} from './voiceRoom';
import { probeScript } from './probe';

let room: VoiceRoom;
let alice: Device;
let bob: Device;
let carol: Device;

const name = (device: Device) => device.person.username;

async function expectMesh(devices: Device[]): Promise<void> {
  for (const listener of devices) {
    for (const speaker of devices) if (speaker !== listener) await expectHears(listener, speaker);
    expect(await openConnections(listener)).toBe(devices.length - 1);
  }
}

/** Everyone out of the channel, with its panel open. */
async function leaveAll(): Promise<void> {
  for (const device of [alice, bob, carol]) {
    if (!(await panel(device.page).count())) await openVoiceChannel(device.page);
    const disconnect = button(device.page, 'Disconnect');
    if (await disconnect.count()) await disconnect.click();
    await button(device.page, 'Join Voice Channel').waitFor();
  }
}

beforeAll(async () => {
  room = await startVoiceRoom();
  [alice, bob, carol] = room.people;
}, 180_000);

afterAll(() => room?.stop());

describe('voice channel', () => {
  it('three people each hear the other two, and the sidebar lists them', async () => {
    for (const device of room.people) await openVoiceChannel(device.page);
    await panel(alice.page).getByText("> Nobody's here yet").waitFor();
    for (const device of room.people) await joinVoice(device.page);
    // The newest joiner lists the two others; nobody's tile is their own.
    await expect.poll(() => tileState(carol.page, name(alice))).not.toBe('absent');
    expect(await tileState(carol.page, name(carol))).toBe('absent');
    await expectMesh([alice, bob, carol]);
    for (const device of room.people) {
      await expect.poll(() => rosterLine(device.page)).toBe(`🎤 ${name(alice)} 🎤 ${name(bob)} 🎤 ${name(carol)}`);
    }
  }, 180_000);

  it('speaking follows who talks; mute and deafen are seen by the others', async () => {
    await expect.poll(() => tileState(alice.page, name(bob)), { timeout: 15_000 }).toBe(', speaking');
    await expect.poll(() => tileState(alice.page, name(carol)), { timeout: 15_000 }).toBe(', speaking');

    await button(bob.page, 'Mute mic').click();
    await button(bob.page, 'Unmute mic').waitFor();
    for (const listener of [alice, carol]) {
      await expect.poll(() => tileState(listener.page, name(bob)), { timeout: 15_000 }).toBe(', muted');
      await expectSilence(listener, bob);
    }
    expect(await tileState(alice.page, name(carol))).toBe(', speaking');
    await expect.poll(() => rosterLine(alice.page)).toBe(`🎤 ${name(alice)} 🔇 ${name(bob)} 🎤 ${name(carol)}`);

    // Deafening silences what carol plays and mutes her microphone; undeafening leaves it muted.
    await button(carol.page, 'Deafen').click();
    await button(carol.page, 'Undeafen').waitFor();
    await button(carol.page, 'Unmute mic').waitFor();
    expect(
      await carol.page.evaluate(() =>
        (globalThis as unknown as { __voiceProbe: { outputsMuted(): boolean[] } }).__voiceProbe.outputsMuted(),
      ),
    ).toEqual([true, true]);
    await expect.poll(() => tileState(alice.page, name(carol)), { timeout: 15_000 }).toBe(', muted');
    await expectSilence(alice, carol);
    await button(carol.page, 'Undeafen').click();
    await button(carol.page, 'Deafen').waitFor();
    await button(carol.page, 'Unmute mic').waitFor();

    for (const device of [bob, carol]) await button(device.page, 'Unmute mic').click();
    await expect.poll(() => tileState(alice.page, name(bob)), { timeout: 15_000 }).toBe(', speaking');
    await expectHears(alice, carol);
  }, 180_000);

  it('a leave (by opening a text channel) and a re-join heal the mesh', async () => {
    await channelButton(bob.page, 'general').click();
    await panel(bob.page).waitFor({ state: 'detached' });
    await expect.poll(() => tileState(alice.page, name(bob))).toBe('absent');
    await expect.poll(() => rosterLine(carol.page)).toBe(`🎤 ${name(alice)} 🎤 ${name(carol)}`);
    expect(await openConnections(bob)).toBe(0);

    await openVoiceChannel(bob.page);
    await joinVoice(bob.page);
    await expectMesh([alice, bob, carol]);
  }, 180_000);

  it('the gateway coming back while in the channel takes the seat again and heals the mesh', async () => {
    room.gate.cut();
    // The server gives up carol's seat with her socket; the others drop their connections to her.
    await expect.poll(() => tileState(alice.page, name(carol)), { timeout: 20_000 }).toBe('absent');
    room.gate.restore();
    await expect.poll(() => tileState(alice.page, name(carol)), { timeout: 40_000 }).not.toBe('absent');
    await button(carol.page, 'Disconnect').waitFor({ timeout: 20_000 });
    await expectMesh([alice, bob, carol]);
  }, 180_000);

  it('connections that fail are shown as such and built again', async () => {
    // The person with the lowest id loses every connection; the others, whose side rebuilds, see it.
    const [cut, ...others] = [alice, bob, carol].sort((a, b) => (a.person.id < b.person.id ? -1 : 1));
    await cut.page.evaluate(() =>
      (globalThis as unknown as { __voiceProbe: { cutConnections(): void } }).__voiceProbe.cutConnections(),
    );
    for (const device of others) {
      await expect
        .poll(() => tileState(device.page, name(cut)), { timeout: 60_000, interval: 250 })
        .toContain('Reconnecting…');
    }
    await expectMesh([alice, bob, carol]);
    for (const device of others) expect(await tileState(device.page, name(cut))).not.toContain('onnect');
  }, 180_000);

  it('two people joining at the same moment end with one working connection', async () => {
    await leaveAll();
    await Promise.all([joinVoice(alice.page), joinVoice(bob.page)]);
    await expectMesh([alice, bob]);
    await leaveAll();
  }, 180_000);

  it('a refused microphone says so and offers the join again', async () => {
    const browser = await launchChromiumWithMicrophone('/dev/null', ['--use-fake-ui-for-media-stream=deny']);
    try {
      const device = await openDevice(browser, room.ui.origin, room.server.origin, alice.person, probeScript);
      await openVoiceChannel(device.page);
      await button(device.page, 'Join Voice Channel').click();
      await panel(device.page).getByText('> Microphone permission denied').waitFor({ timeout: 20_000 });
      expect(await button(device.page, 'Join Voice Channel').isEnabled()).toBe(true);
      // The refused device was not seated.
      await expect.poll(() => rosterLine(device.page)).not.toContain(name(alice));
    } finally {
      await browser.close();
    }
  }, 120_000);
});
