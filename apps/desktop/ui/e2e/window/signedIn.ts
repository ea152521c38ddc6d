// Page scripts the window suites share: waiting in the page for a condition, and opening the app
// signed in as the sign-in screen would leave it.
import type { WebDriverSession } from './webdriver';

/**
 * Defines `waitFor(check, what)` in a page script: it resolves with the check's first truthy value
 * (the check may be async), or fails after 30 s, no longer than the driver lets one script run
 * (longer waits poll from the suite).
 */
export const PAGE_WAIT_FOR = `
  const waitFor = async (check, what) => {
    const deadline = Date.now() + 30000;
    for (;;) {
      const found = await check();
      if (found) return found;
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };`;

/** A page script that waits for the condition (a function body) and resolves with its value. */
export const waitFor = (condition: string, what: string) => `${PAGE_WAIT_FOR}
  return await waitFor(async () => { ${condition} }, ${JSON.stringify(what)});`;

export interface StoredSession {
  token: string;
  refreshToken: string;
  user: unknown;
}

/** Stores the session and the server address in the window's page, then loads the app anew. */
export async function openSignedIn(
  driver: WebDriverSession,
  serverOrigin: string,
  session: StoredSession,
): Promise<void> {
  await driver.run(waitFor(`return document.readyState === 'complete' && !!globalThis.__TESMORA_HOST__;`, 'the page'));
  await driver.run(`
    localStorage.setItem('tesmora_server_url', ${JSON.stringify(serverOrigin)});
    localStorage.setItem('token', ${JSON.stringify(session.token)});
    localStorage.setItem('refresh_token', ${JSON.stringify(session.refreshToken)});
    localStorage.setItem('user', ${JSON.stringify(JSON.stringify(session.user))});`);
  await driver.navigate('tesmora://app/index.html');
}
