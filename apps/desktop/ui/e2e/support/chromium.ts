// Headless Chromium through playwright-core, with a fresh profile each launch, and a watch on
// every page for policy violations and uncaught errors.
import { chromium, type Browser, type Page } from 'playwright-core';

export const CHROMIUM_PATH = process.env.TESMORA_CHROMIUM || '/usr/bin/chromium';

/** Launches with the flags a closed, headless machine needs, plus any the caller adds. */
export function launchChromium(extraArgs: string[] = []): Promise<Browser> {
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
      ...extraArgs,
    ],
  });
}

export interface PageProblems {
  /** Content-Security-Policy violations and uncaught page errors seen so far. */
  list: string[];
  /** Every console line, for assertions on diagnostics. */
  console: string[];
}

export function watchPage(page: Page): PageProblems {
  const problems: PageProblems = { list: [], console: [] };
  page.on('console', (message) => {
    const text = message.text();
    problems.console.push(text);
    // Only refusals count: Chromium also warns that it ignores the policy's IPv6 loopback
    // sources, which its source grammar does not accept.
    if (/Refused to/.test(text) && /Content.Security.Policy/i.test(text)) problems.list.push(`policy: ${text}`);
  });
  page.on('pageerror', (error) => problems.list.push(`page error: ${error.message}`));
  return problems;
}
