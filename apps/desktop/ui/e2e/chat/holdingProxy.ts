// A loopback HTTP and WebSocket proxy in front of the reference server that can hold chosen
// requests unanswered, so a suite can see what the client shows before the network answers.
import http from 'node:http';
import net from 'node:net';
import type { AddressInfo } from 'node:net';

export interface HoldingProxy {
  origin: string;
  /** Requests whose method and path match are left hanging until `release` or `stop`. */
  hold(match: (method: string, path: string) => boolean): void;
  release(): void;
  stop(): Promise<void>;
}

export async function startHoldingProxy(targetOrigin: string): Promise<HoldingProxy> {
  const target = new URL(targetOrigin);
  let holding: ((method: string, path: string) => boolean) | null = null;
  const held: (() => void)[] = [];
  const sockets = new Set<net.Socket>();

  const forward = (request: http.IncomingMessage, response: http.ServerResponse) => {
    const upstream = http.request(
      { host: target.hostname, port: target.port, method: request.method, path: request.url, headers: request.headers },
      (answer) => {
        response.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(response);
      },
    );
    upstream.on('error', () => response.destroy());
    request.pipe(upstream);
  };

  const server = http.createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://proxy.local').pathname;
    if (holding?.(request.method ?? 'GET', path)) held.push(() => forward(request, response));
    else forward(request, response);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  // WebSocket upgrades are passed through byte for byte.
  server.on('upgrade', (request, socket, head) => {
    const upstream = net.connect(Number(target.port), target.hostname, () => {
      const lines = [`${request.method} ${request.url} HTTP/1.1`];
      for (let i = 0; i < request.rawHeaders.length; i += 2)
        lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
      upstream.write(lines.join('\r\n') + '\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    sockets.add(upstream);
    upstream.on('close', () => sockets.delete(upstream));
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });

  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    hold: (match) => (holding = match),
    release: () => {
      holding = null;
      for (const go of held.splice(0)) go();
    },
    stop: () =>
      new Promise<void>((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => resolve());
      }),
  };
}
