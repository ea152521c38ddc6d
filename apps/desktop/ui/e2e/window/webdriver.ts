// The few W3C WebDriver endpoints the window suite needs, over fetch.

interface WebDriverAnswer<T> {
  value: T;
}

interface WebDriverError {
  error: string;
  message: string;
}

export interface WindowRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export class WebDriverSession {
  private constructor(
    private readonly base: string,
    readonly id: string,
  ) {}

  /** Starts the program `binary` under the driver listening at `driverUrl`. */
  static async start(driverUrl: string, binary: string): Promise<WebDriverSession> {
    const answer = await request<{ sessionId: string }>('POST', `${driverUrl}/session`, {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    return new WebDriverSession(driverUrl, answer.sessionId);
  }

  title(): Promise<string> {
    return request('GET', `${this.base}/session/${this.id}/title`);
  }

  url(): Promise<string> {
    return request('GET', `${this.base}/session/${this.id}/url`);
  }

  windowRect(): Promise<WindowRect> {
    return request('GET', `${this.base}/session/${this.id}/window/rect`);
  }

  setWindowSize(width: number, height: number): Promise<WindowRect> {
    return request('POST', `${this.base}/session/${this.id}/window/rect`, { width, height });
  }

  async navigate(url: string): Promise<void> {
    await request('POST', `${this.base}/session/${this.id}/url`, { url });
  }

  /**
   * Runs `body` (the text of an async function body) in the page and answers what it returns; a
   * throw inside the page comes back as an Error with the page error's name and message.
   */
  async run<T>(body: string): Promise<T> {
    const script = `const done = arguments[arguments.length - 1];
      (async () => { ${body} })().then(
        (value) => done({ value }),
        (error) => done({ error: { name: String(error?.name), message: String(error?.message ?? error) } }));`;
    const answer = await request<{ value?: T; error?: { name: string; message: string } }>(
      'POST',
      `${this.base}/session/${this.id}/execute/async`,
      { script, args: [] },
    );
    if (answer.error) throw Object.assign(new Error(answer.error.message), { name: answer.error.name });
    return answer.value as T;
  }

  /** Clicks the first element matching a CSS selector as the user would (a user gesture for the page). */
  async click(selector: string): Promise<void> {
    const element = await request<Record<string, string>>('POST', `${this.base}/session/${this.id}/element`, {
      using: 'css selector',
      value: selector,
    });
    await request('POST', `${this.base}/session/${this.id}/element/${Object.values(element)[0]}/click`, {});
  }

  async end(): Promise<void> {
    await request('DELETE', `${this.base}/session/${this.id}`);
  }
}

async function request<T>(method: string, url: string, body?: unknown): Promise<T> {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = (await response.json()) as WebDriverAnswer<T | WebDriverError>;
  if (!response.ok) {
    const failure = answer.value as WebDriverError;
    throw new Error(`WebDriver ${method} ${url}: ${failure.error}: ${failure.message}`);
  }
  return answer.value as T;
}
