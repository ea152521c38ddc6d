// A loopback TURN relay (tools/turn-relay, Debian's coturn) holding a fresh shared secret, for
// calls that may only go through a relay.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { REPO_DIR } from './paths';
import { freePort } from './ports';

export interface TurnRelay {
  url: string;
  /** The file holding the shared secret, as the reference server reads it. */
  secretFile: string;
  secret: string;
  stop(): Promise<void>;
}

const accepts = (port: number) =>
  new Promise<boolean>((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });

export async function startTurnRelay(): Promise<TurnRelay> {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'tesmora-e2e-turn-'));
  const secret = randomBytes(24).toString('hex');
  const secretFile = path.join(dir, 'turn-secret');
  await writeFile(secretFile, `${secret}\n`, { mode: 0o600 });
  const port = await freePort();
  const child = spawn(path.join(REPO_DIR, 'tools/turn-relay'), [path.join(dir, 'relay'), String(port), secretFile], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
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
  while (!(await accepts(port))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error(`TURN relay did not start on port ${port}:\n${output}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    url: `turn:127.0.0.1:${port}?transport=udp`,
    secretFile,
    secret,
    stop,
  };
}
