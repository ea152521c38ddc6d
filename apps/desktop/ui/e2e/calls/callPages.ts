// What the call suites read from a page holding the call overlay: its heading, whether the
// peer's voice really arrives (an analyser over the playing element) and whether pictures do.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import { button } from '../chat/people';

export const overlay = (page: Page) => page.getByRole('dialog', { name: 'Call' });

export const heading = (page: Page) => overlay(page).getByRole('heading').textContent({ timeout: 5_000 });

export async function waitForHeading(page: Page, text: string, timeout = 30_000): Promise<void> {
  await expect.poll(() => heading(page).catch(() => null), { timeout }).toBe(text);
}

/** The end of a call shows for a moment, then the overlay goes. */
export async function waitForOverlayGone(page: Page): Promise<void> {
  await expect.poll(() => overlay(page).count(), { timeout: 10_000 }).toBe(0);
}

export async function openConversation(page: Page, username: string): Promise<void> {
  await page
    .locator('.conversation')
    .filter({ has: page.locator('.name', { hasText: new RegExp(`^${username}$`) }) })
    .click();
  await page.getByRole('heading', { name: username }).waitFor();
}

export const call = (page: Page, kind: 'Voice call' | 'Video call') => button(page, kind).click();

/**
 * A page script (an async function body, for Chromium and the desktop window alike) answering how
 * loud the peer's voice gets over `ms`: the strongest frequency bin (0-255) of an analyser over the
 * stream of the unmuted element that plays it, or -1 when no element plays it. A fake microphone's
 * beep is one strong tone, which the strongest bin tells from silence far better than a mean.
 */
export const peerLoudnessScript = (ms: number) => `
  const playing = [...document.querySelectorAll('[aria-label="Call"] video')].find(
    (video) => !video.muted && video.srcObject && video.srcObject.getAudioTracks().length > 0);
  if (!playing) return -1;
  const context = new AudioContext();
  const analyser = context.createAnalyser();
  analyser.fftSize = 512;
  context.createMediaStreamSource(playing.srcObject).connect(analyser);
  const data = new Uint8Array(analyser.frequencyBinCount);
  let loudest = 0;
  const end = Date.now() + ${ms};
  while (Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    analyser.getByteFrequencyData(data);
    loudest = Math.max(loudest, ...data);
  }
  await context.close();
  return loudest;`;

export const peerLoudness = (page: Page, ms = 3_000): Promise<number> =>
  page.evaluate(`(async () => { ${peerLoudnessScript(ms)} })()`);

/** A voice: a level no silent stream reaches. */
export const HEARD = 100;
/** Silence: a muted microphone, allowing for a little noise. */
export const SILENT = 30;

/** Whether the overlay's picture with this accessible name shows frames. */
export const pictureShown = (page: Page, label: string) =>
  overlay(page)
    .getByLabel(label, { exact: true })
    .evaluate((video: HTMLVideoElement) => video.videoWidth > 0)
    .catch(() => false);

export async function waitForPicture(page: Page, label: string): Promise<void> {
  await expect.poll(() => pictureShown(page, label), { timeout: 20_000 }).toBe(true);
}
