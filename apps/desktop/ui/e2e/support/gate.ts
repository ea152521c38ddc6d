// A loopback TCP relay in front of a server, which a suite can cut and restore as a network drop
// between one client and that server would: while cut, open connections end at once and new ones
// are dropped as soon as they arrive. A stall is the quieter failure: open connections stay open
// but nothing crosses them any more, as when a laptop sleeps or its network vanishes.
import net from 'node:net';
import type { AddressInfo } from 'node:net';

export interface Gate {
  origin: string;
  cut(): void;
  stall(): void;
  restore(): void;
  stop(): Promise<void>;
}

export async function startGate(targetPort: number): Promise<Gate> {
  let open = true;
  const sockets = new Set<net.Socket>();
  // Sockets whose bytes are swallowed from now on; they are never closed by the gate.
  const stalled = new Set<net.Socket>();
  const track = (socket: net.Socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => socket.destroy());
  };
  const server = net.createServer((client) => {
    if (!open) {
      client.destroy();
      return;
    }
    const upstream = net.connect(targetPort, '127.0.0.1');
    track(client);
    track(upstream);
    const relay = (from: net.Socket, to: net.Socket) =>
      from.on('data', (bytes) => (stalled.has(from) ? undefined : to.write(bytes)));
    relay(client, upstream);
    relay(upstream, client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  const dropAll = () => {
    for (const socket of sockets) socket.destroy();
  };
  return {
    origin: `http://127.0.0.1:${port}`,
    cut: () => {
      open = false;
      dropAll();
    },
    stall: () => {
      open = false;
      for (const socket of sockets) stalled.add(socket);
    },
    restore: () => {
      open = true;
    },
    stop: () =>
      new Promise<void>((resolve) => {
        dropAll();
        server.close(() => resolve());
      }),
  };
}
