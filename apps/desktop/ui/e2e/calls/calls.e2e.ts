// Direct calls between people in headless Chromium (fake camera, microphone and screen) on the
// reference server, started from the conversation header and driven through the call overlay:
// audio and video calls with the voice checked by an analyser, screen sharing from either side,
// decline, busy, no answer, a missing camera, the gateway dropping mid-call and a peer vanishing.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, button, newPerson, openDevice, type Device, type Person } from '../chat/people';
import { launchChromiumWithFakeDevices } from '../media/fakeDevices';
import { startGate, type Gate } from '../support/gate';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startUiServer, type UiServer } from '../support/uiServer';
import {
  call,
  heading,
  openConversation,
  overlay,
  HEARD,
  peerLoudness,
  SILENT,
  waitForHeading,
  waitForOverlayGone,
  waitForPicture,
} from './callPages';

let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let gate: Gate;
let alice: Device;
let bob: Device;
let carol: Device;

beforeAll(async () => {
  [server, ui, browser] = await Promise.all([startReferenceServer(), startUiServer(), launchChromiumWithFakeDevices()]);
  const people: Person[] = [];
  for (const name of ['alice', 'bob', 'carol']) people.push(await newPerson(server.origin, name));
  const [alicePerson, bobPerson, carolPerson] = people;
  // Calls ring between conversation partners only.
  await api(server.origin, alicePerson.token, 'POST', '/conversations', { participant_id: bobPerson.id });
  await api(server.origin, carolPerson.token, 'POST', '/conversations', { participant_id: bobPerson.id });
  // Bob reaches the server through a gate the suite can cut.
  gate = await startGate(server.port);
  [alice, bob, carol] = await Promise.all([
    openDevice(browser, ui.origin, server.origin, alicePerson),
    openDevice(browser, ui.origin, gate.origin, bobPerson),
    openDevice(browser, ui.origin, server.origin, carolPerson),
  ]);
  await openConversation(alice.page, bobPerson.username);
  await openConversation(bob.page, alicePerson.username);
  await openConversation(carol.page, bobPerson.username);
});

afterAll(async () => {
  for (const device of [alice, bob, carol]) expect(device?.problems.list ?? []).toEqual([]);
  await browser?.close();
  await Promise.all([server?.stop(), ui?.stop(), gate?.stop()]);
});

/** Alice rings bob and he accepts; both see the call connected. */
async function connect(kind: 'Voice call' | 'Video call', caller = alice, callee = bob): Promise<void> {
  await call(caller.page, kind);
  await waitForHeading(callee.page, 'Incoming call');
  expect(await overlay(callee.page).getByText(caller.person.username, { exact: true }).count()).toBe(1);
  await button(callee.page, 'Accept').click();
  await waitForHeading(caller.page, 'Connected');
  await waitForHeading(callee.page, 'Connected');
}

async function hangUp(from: Device, other: Device): Promise<void> {
  await button(from.page, 'Hang up').click();
  for (const device of [from, other]) await waitForHeading(device.page, 'Call ended', 5_000);
  await Promise.all([waitForOverlayGone(from.page), waitForOverlayGone(other.page)]);
}

describe('direct calls', () => {
  it('holds an audio call where each hears the other, mutes, and ends on both sides', async () => {
    await call(alice.page, 'Voice call');
    await waitForHeading(alice.page, 'Calling...');
    await waitForHeading(bob.page, 'Incoming call');
    await button(bob.page, 'Accept').click();
    await waitForHeading(bob.page, 'Connected');
    await waitForHeading(alice.page, 'Connected');
    // An audio call has no camera control.
    expect(await overlay(alice.page).getByRole('button', { name: 'Turn camera off' }).count()).toBe(0);

    expect(await peerLoudness(alice.page)).toBeGreaterThan(HEARD);
    expect(await peerLoudness(bob.page)).toBeGreaterThan(HEARD);

    await button(bob.page, 'Mute mic').click();
    await button(bob.page, 'Unmute mic').waitFor();
    // Let what was already on its way play out.
    await alice.page.waitForTimeout(1_000);
    expect(await peerLoudness(alice.page)).toBeLessThan(SILENT);
    await button(bob.page, 'Unmute mic').click();
    expect(await peerLoudness(alice.page)).toBeGreaterThan(HEARD);

    await hangUp(alice, bob);
  });

  it(
    'holds a video call with pictures both ways, and shares screens from either side',
    { timeout: 180_000 },
    async () => {
      await connect('Video call', bob, alice);
      for (const device of [alice, bob]) {
        await waitForPicture(device.page, 'Peer video');
        await overlay(device.page).getByLabel('Your camera', { exact: true }).waitFor();
      }

      for (const [sharer, viewer] of [
        [alice, bob],
        [bob, alice],
      ]) {
        await button(sharer.page, 'Share your screen').click();
        await button(sharer.page, 'Stop sharing your screen').waitFor();
        await overlay(viewer.page).getByText(`${sharer.person.username} is sharing their screen`).waitFor();
        await waitForPicture(viewer.page, 'Shared screen');
        // Their camera moves to the small picture, and their voice goes on from there.
        await waitForPicture(viewer.page, 'Peer camera');
        expect(await peerLoudness(viewer.page)).toBeGreaterThan(HEARD);

        await button(sharer.page, 'Stop sharing your screen').click();
        await button(sharer.page, 'Share your screen').waitFor();
        await expect.poll(() => overlay(viewer.page).getByText('is sharing their screen').count()).toBe(0);
        await waitForPicture(viewer.page, 'Peer video');
      }
      expect(await heading(alice.page)).toBe('Connected');
      await hangUp(alice, bob);
    },
  );

  it('tells the caller that the call was declined', async () => {
    await call(alice.page, 'Voice call');
    await waitForHeading(bob.page, 'Incoming call');
    await button(bob.page, 'Decline').click();
    await waitForHeading(alice.page, 'Call declined');
    await waitForHeading(bob.page, 'Call ended');
    await Promise.all([waitForOverlayGone(alice.page), waitForOverlayGone(bob.page)]);
  });

  it('tells a second caller that the callee is busy, and keeps the first call', async () => {
    await connect('Voice call');
    await call(carol.page, 'Voice call');
    await waitForHeading(carol.page, 'User is busy');
    expect(await heading(bob.page)).toBe('Connected');
    expect(await peerLoudness(bob.page)).toBeGreaterThan(HEARD);
    await waitForOverlayGone(carol.page);
    await hangUp(bob, alice);
  });

  it(
    'gives up ringing after 45 s: "No answer" for the caller, "Missed call" for the callee',
    { timeout: 120_000 },
    async () => {
      await call(carol.page, 'Voice call');
      await waitForHeading(bob.page, 'Incoming call');
      await waitForHeading(carol.page, 'No answer', 60_000);
      await waitForHeading(bob.page, 'Missed call', 10_000);
      await Promise.all([waitForOverlayGone(carol.page), waitForOverlayGone(bob.page)]);
    },
  );

  it('keeps the call through a gateway reconnection, and its hang-up still arrives', { timeout: 120_000 }, async () => {
    await connect('Voice call');
    gate.cut();
    await bob.page.waitForTimeout(3_000);
    // The media goes peer to peer: the call carries on while the gateway is away.
    expect(await heading(bob.page)).toBe('Connected');
    expect(await peerLoudness(bob.page)).toBeGreaterThan(HEARD);
    const lost = bob.problems.console.filter((line) => line === 'WebSocket connected').length;
    gate.restore();
    await expect
      .poll(() => bob.problems.console.filter((line) => line === 'WebSocket connected').length, { timeout: 60_000 })
      .toBeGreaterThan(lost);
    expect(await heading(alice.page)).toBe('Connected');
    await hangUp(bob, alice);
  });

  it('without a camera, a video call fails with its reason and an audio call still works', async () => {
    // Bob's machine has a microphone but no camera.
    await bob.context.addInitScript(() => {
      const devices = navigator.mediaDevices;
      const open = devices.getUserMedia.bind(devices);
      devices.getUserMedia = (constraints) =>
        constraints?.video
          ? Promise.reject(new DOMException('Requested device not found', 'NotFoundError'))
          : open(constraints);
    });
    await bob.page.reload();
    await openConversation(bob.page, alice.person.username);

    await call(bob.page, 'Video call');
    await waitForHeading(bob.page, 'No camera/microphone found');
    expect(await overlay(alice.page).count()).toBe(0);
    await waitForOverlayGone(bob.page);

    await call(alice.page, 'Video call');
    await waitForHeading(bob.page, 'Incoming call');
    await button(bob.page, 'Accept').click();
    await waitForHeading(alice.page, 'No camera/microphone found');
    await Promise.all([waitForOverlayGone(alice.page), waitForOverlayGone(bob.page)]);

    await connect('Voice call', bob, alice);
    expect(await peerLoudness(alice.page)).toBeGreaterThan(HEARD);
    expect(await peerLoudness(bob.page)).toBeGreaterThan(HEARD);
    await hangUp(alice, bob);
  });

  it('ends the call on our side when the peer vanishes mid-call', { timeout: 120_000 }, async () => {
    await connect('Voice call');
    await alice.context.close();
    const vanished = Date.now();
    await waitForHeading(bob.page, 'Call disconnected', 60_000);
    console.log(`the call ended ${Date.now() - vanished} ms after the peer vanished`);
    await waitForOverlayGone(bob.page);
  });
});
