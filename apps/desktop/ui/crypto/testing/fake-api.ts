// A scripted stand-in for the chat server's REST answers, for unit tests that need exact control
// over statuses and counts (the end-to-end suites use the real reference server).
import { vi } from 'vitest';

export interface RecordedRequest {
  method: string;
  path: string;
  body: unknown;
}

export type Answer = { status: number; body?: unknown; bytes?: Uint8Array };
type Handler = (request: RecordedRequest) => Answer | Promise<Answer>;

export class FakeApi {
  readonly requests: RecordedRequest[] = [];
  private readonly routes = new Map<string, Handler>();

  constructor() {
    vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
      const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url);
      const method = (init?.method ?? 'GET').toUpperCase();
      const body = typeof init?.body === 'string' ? (JSON.parse(init.body) as unknown) : undefined;
      const request = { method, path: url.pathname, body };
      this.requests.push(request);
      const handler = this.handlerFor(`${method} ${url.pathname}`);
      const answer = handler ? await handler(request) : { status: 404, body: { error: 'Not found' } };
      if (answer.bytes) return new Response(new Uint8Array(answer.bytes), { status: answer.status });
      return new Response(answer.body === undefined ? null : JSON.stringify(answer.body), {
        status: answer.status,
        headers: { 'Content-Type': 'application/json' },
      });
    });
  }

  private handlerFor(line: string): Handler | undefined {
    const exact = this.routes.get(line);
    if (exact) return exact;
    for (const [route, handler] of this.routes) {
      if (route.endsWith('*') && line.startsWith(route.slice(0, -1))) return handler;
    }
    return undefined;
  }

  /** Answers `METHOD /api/v1/...` (a trailing "*" matches any rest) with a fixed answer or a handler. */
  on(route: string, answer: Answer | Handler): this {
    this.routes.set(route, typeof answer === 'function' ? answer : () => answer);
    return this;
  }

  /** The requests made so far as "METHOD path" lines. */
  lines(): string[] {
    return this.requests.map((request) => `${request.method} ${request.path}`);
  }
}
