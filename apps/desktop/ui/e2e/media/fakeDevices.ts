// Headless Chromium whose camera and microphone are the browser's fake devices and whose screen
// picker is accepted at once.
import type { Browser } from 'playwright-core';
import { launchChromium } from '../support/chromium';

export function launchChromiumWithFakeDevices(): Promise<Browser> {
  return launchChromium([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    '--auto-select-desktop-capture-source=Entire screen',
    '--autoplay-policy=no-user-gesture-required',
  ]);
}
