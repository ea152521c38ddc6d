// Serves the built page the way the desktop host does: its own origin, the host's
// Content-Security-Policy on every answer, and unknown paths falling back to the page.
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import { HOST_CONTENT_SECURITY_POLICY } from './csp';
import { UI_DIST_DIR } from './paths';

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
};

export interface UiServer {
  origin: string;
  stop(): Promise<void>;
}

async function asset(urlPath: string): Promise<{ body: Buffer; type: string }> {
  const relative = path.normalize(decodeURIComponent(urlPath)).replace(/^([/\\])+/, '');
  const file = path.join(UI_DIST_DIR, relative);
  if (relative && file.startsWith(UI_DIST_DIR + path.sep)) {
    try {
      return { body: await readFile(file), type: CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' };
    } catch {
      // Not an asset: the page answers.
    }
  }
  return { body: await readFile(path.join(UI_DIST_DIR, 'index.html')), type: CONTENT_TYPES['.html'] };
}

export async function startUiServer(): Promise<UiServer> {
  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url ?? '/', 'http://ui.local');
    asset(pathname).then(
      ({ body, type }) => {
        response.writeHead(200, {
          'Content-Type': type,
          'Content-Security-Policy': HOST_CONTENT_SECURITY_POLICY,
          'Cache-Control': 'no-store',
        });
        response.end(body);
      },
      (error: unknown) => {
        response.writeHead(500, { 'Content-Type': 'text/plain' });
        response.end(String(error));
      },
    );
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
