// Headless Chromium whose camera and microphone are the browser's fake devices and whose screen
// picker is accepted at once.
import { chromium, type Browser } from 'playwright-core';
import { CHROMIUM_PATH } from '../support/chromium';

export function launchChromiumWithFakeDevices(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--auto-select-desktop-capture-source=Entire screen',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}
