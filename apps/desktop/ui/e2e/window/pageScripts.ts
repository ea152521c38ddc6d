// Script bodies the window suites run in the page through `WebDriverSession.run`.

/** Waits in the page until `condition` (a function body) returns something truthy, and answers it. */
export const waitInPage = (condition: string, what: string) => `
  const deadline = Date.now() + 30000;
  for (;;) {
    const found = await (async () => { ${condition} })();
    if (found) return found;
    if (Date.now() > deadline) throw new Error('timed out waiting for ${what}');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }`;

/** Stores a signed-in session for the chat server at `serverOrigin`, as the sign-in screen would. */
export const storeSessionScript = (
  serverOrigin: string,
  session: { token: string; refreshToken: string; user: unknown },
) => `
  localStorage.setItem('tesmora_server_url', ${JSON.stringify(serverOrigin)});
  localStorage.setItem('token', ${JSON.stringify(session.token)});
  localStorage.setItem('refresh_token', ${JSON.stringify(session.refreshToken)});
  localStorage.setItem('user', ${JSON.stringify(JSON.stringify(session.user))});`;
