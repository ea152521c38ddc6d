// Starts the reference chat server as a child process on a free loopback port with a fresh data
// directory, and stops it again; an outage is a halt and a resume on the same port and data.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { serverBinary } from './paths';
import { freePort } from './ports';

export interface ReferenceServer {
  origin: string;
  port: number;
  dataDir: string;
  stop(): Promise<void>;
  /** Ends the process as a server going down would, keeping its data and its port. */
  halt(): Promise<void>;
  /** Starts it again where it stood. */
  resume(): Promise<void>;
}

export interface ServerOptions {
  /** Access-token lifetime in seconds (the server's default otherwise). */
  accessTokenTtl?: number;
  /** Hand out e-mail links in answers; on unless turned off. */
  devLinks?: boolean;
  /** Seconds between the gateway's keep-alive frames (the server's default otherwise). */
  heartbeatSeconds?: number;
  /** TURN relays whose credentials the server hands out, with the secret it shares with them. */
  turn?: { urls: string[]; secretFile: string };
}

async function waitUntilAnswering(origin: string, child: ChildProcess, log: () => string): Promise<void> {
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`reference server exited with ${child.exitCode}:\n${log()}`);
    try {
      await fetch(`${origin}/api/v1/`);
      return;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  throw new Error(`reference server did not answer within 15 s:\n${log()}`);
}

interface Running {
  exit(): Promise<void>;
}

async function launch(args: string[], origin: string): Promise<Running> {
  const child = spawn(serverBinary(), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk: Buffer) => {
    output = (output + chunk.toString()).slice(-8_000);
  };
  child.stdout?.on('data', keep);
  child.stderr?.on('data', keep);
  try {
    await waitUntilAnswering(origin, child, () => output);
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  return {
    async exit() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

export async function startReferenceServer(options: ServerOptions = {}): Promise<ReferenceServer> {
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'tesmora-e2e-server-'));
  const port = await freePort();
  const args = ['--port', String(port), '--bind', '127.0.0.1', '--data-dir', dataDir];
  if (options.devLinks !== false) args.push('--dev-links');
  if (options.accessTokenTtl !== undefined) args.push('--access-token-ttl', String(options.accessTokenTtl));
  if (options.heartbeatSeconds !== undefined) args.push('--heartbeat-seconds', String(options.heartbeatSeconds));
  if (options.turn) {
    for (const url of options.turn.urls) args.push('--turn-url', url);
    args.push('--turn-secret-file', options.turn.secretFile);
  }

  const origin = `http://127.0.0.1:${port}`;
  let running: Running | null;
  try {
    running = await launch(args, origin);
  } catch (error) {
    await rm(dataDir, { recursive: true, force: true });
    throw error;
  }

  return {
    origin,
    port,
    dataDir,
    async stop() {
      await running?.exit();
      running = null;
      await rm(dataDir, { recursive: true, force: true });
    },
    async halt() {
      await running?.exit();
      running = null;
    },
    async resume() {
      running ??= await launch(args, origin);
    },
  };
}
