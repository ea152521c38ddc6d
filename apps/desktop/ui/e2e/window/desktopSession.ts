// The real desktop window driven by WebKitWebDriver on a private X display and session bus
// (CI has neither), with throw-away data directories.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDir } from '../support/paths';
import { freePort } from '../support/ports';
import { WebDriverSession } from './webdriver';

export interface DesktopSession {
  driver: WebDriverSession;
  /** The driver's address, for starting the program again on the same display. */
  driverUrl: string;
  /** When the program was asked to start (epoch milliseconds). */
  launchedAt: number;
  /** The private X display the window is on (for screen grabs). */
  display: string;
  stop(): Promise<void>;
}

export function hostBinary(): string {
  const binary = path.join(buildDir(), 'apps/desktop/host/tesmora');
  if (!existsSync(binary)) throw new Error(`desktop host not built: ${binary} (run make build)`);
  return binary;
}

function startXvfb(): Promise<{ process: ChildProcess; display: string }> {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3]?.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes('\n')) resolve({ process: xvfb, display: `:${text.trim()}` });
    });
    xvfb.once('error', reject);
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

async function waitForDriver(url: string, driver: ChildProcess): Promise<void> {
  for (let attempt = 0; attempt < 100; attempt += 1) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${driver.exitCode}`);
    const ready = await fetch(`${url}/status`).then(
      (response) => response.ok,
      () => false,
    );
    if (ready) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

// Ends a process group this suite started (the bus session and everything under it).
function endGroup(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.pid === undefined) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    process.kill(-child.pid!, 'SIGTERM');
  });
}

export interface DesktopSessionOptions {
  /** More environment for the program, such as its test-only download folder. */
  env?: Record<string, string>;
  /** Another WebKitGTK program to drive instead of the client (benchmarks' floor). */
  binary?: string;
}

export async function startDesktopSession(options: DesktopSessionOptions = {}): Promise<DesktopSession> {
  const home = mkdtempSync(path.join(tmpdir(), 'tesmora-window-'));
  const xvfb = await startXvfb();
  const port = await freePort();
  const driverProcess = spawn('dbus-run-session', ['--', 'WebKitWebDriver', `--port=${port}`], {
    detached: true,
    stdio: 'ignore',
    env: {
      ...process.env,
      DISPLAY: xvfb.display,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      NO_AT_BRIDGE: '1',
      TESMORA_AUTOMATION: '1',
      ...options.env,
    },
  });
  const stop = async () => {
    await endGroup(driverProcess);
    xvfb.process.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const url = `http://127.0.0.1:${port}`;
    await waitForDriver(url, driverProcess);
    const launchedAt = Date.now();
    const driver = await WebDriverSession.start(url, options.binary ?? hostBinary());
    return {
      driver,
      driverUrl: url,
      launchedAt,
      display: xvfb.display,
      stop: async () => {
        await driver.end().catch(() => undefined);
        await stop();
      },
    };
  } catch (error) {
    await stop();
    throw error;
  }
}
