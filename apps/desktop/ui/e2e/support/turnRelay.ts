// A TURN relay on this machine (tools/turn-relay, Debian's coturn) holding a fresh shared secret, for
// calls that may only go through a relay.
import { spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { REPO_DIR } from './paths';
import { freePort } from './ports';

export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

/** The way a relay sharing `secret` signs a username (its expiry, a colon, the user). */
const sign = (username: string, secret: string) => createHmac('sha1', secret).update(username).digest('base64');

/** The same users' credentials, rightly signed but a minute past their expiry. */
export const expiredCredentials = (servers: IceServer[], secret: string): IceServer[] =>
  servers.map((server) => {
    if (!server.username) return server;
    const username = `${Math.floor(Date.now() / 1000) - 60}:${server.username.split(':').slice(1).join(':')}`;
    return { ...server, username, credential: sign(username, secret) };
  });

/** The same usernames signed with a secret the relay does not hold. */
export const forgedCredentials = (servers: IceServer[]): IceServer[] =>
  servers.map((server) =>
    server.username ? { ...server, credential: sign(server.username, 'another secret') } : server,
  );

export interface TurnRelay {
  url: string;
  /** The file holding the shared secret, as the reference server reads it. */
  secretFile: string;
  secret: string;
  stop(): Promise<void>;
}

const accepts = (address: string, port: number) =>
  new Promise<boolean>((resolve) => {
    const socket = net.connect(port, address);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });

/**
 * Where the relay listens: this machine's own IPv4 address when it has one, as the desktop's ICE
 * agent sends only from such interfaces then and cannot reach a relay on loopback.
 */
function relayAddress(): string {
  const own = Object.values(os.networkInterfaces())
    .flat()
    .find((entry) => entry && entry.family === 'IPv4' && !entry.internal);
  return own?.address ?? '127.0.0.1';
}

export async function startTurnRelay(): Promise<TurnRelay> {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'tesmora-e2e-turn-'));
  const secret = randomBytes(24).toString('hex');
  const secretFile = path.join(dir, 'turn-secret');
  await writeFile(secretFile, `${secret}\n`, { mode: 0o600 });
  const port = await freePort();
  const address = relayAddress();
  const child = spawn(
    path.join(REPO_DIR, 'tools/turn-relay'),
    [path.join(dir, 'relay'), String(port), secretFile, 'tesmora.local', address],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  const keep = (chunk: Buffer) => {
    output = (output + chunk.toString()).slice(-8_000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    }
    await rm(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 15_000;
  while (!(await accepts(address, port))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error(`TURN relay did not start on port ${port}:\n${output}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    url: `turn:${address}:${port}?transport=udp`,
    secretFile,
    secret,
    stop,
  };
}
