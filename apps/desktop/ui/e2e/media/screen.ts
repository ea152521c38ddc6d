// Screen grabs of a test's private X display, to check what the window really shows.
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

export interface Screen {
  width: number;
  height: number;
  /** RGB, three bytes a pixel, row by row. */
  pixels: Buffer;
}

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The whole screen of `display`, through GStreamer's X capture (a binary PPM). */
export async function grabScreen(display: string): Promise<Screen> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tesmora-grab-'));
  const file = path.join(dir, 'screen.ppm');
  try {
    await promisify(execFile)('gst-launch-1.0', [
      '-q',
      'ximagesrc',
      `display-name=${display}`,
      'use-damage=false',
      'show-pointer=false',
      'num-buffers=1',
      '!',
      'videoconvert',
      '!',
      'video/x-raw,format=RGB',
      '!',
      'pnmenc',
      '!',
      'filesink',
      `location=${file}`,
    ]);
    const data = readFileSync(file);
    // "P6\n<width> <height>\n<max>\n" then the pixels.
    const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(data.subarray(0, 64).toString('latin1'));
    if (!header) throw new Error('unexpected screen grab format');
    const width = Number(header[1]);
    const height = Number(header[2]);
    return { width, height, pixels: data.subarray(header[0].length, header[0].length + width * height * 3) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The smallest region holding every pixel of `screen` inside `within` for which `test` holds. */
export function boundsWhere(
  screen: Screen,
  test: (r: number, g: number, b: number) => boolean,
  within: Region = { x: 0, y: 0, width: screen.width, height: screen.height },
): Region | null {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (let y = within.y; y < within.y + within.height; y += 1) {
    for (let x = within.x; x < within.x + within.width; x += 1) {
      const i = (y * screen.width + x) * 3;
      if (!test(screen.pixels[i], screen.pixels[i + 1], screen.pixels[i + 2])) continue;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
  }
  return left === Infinity ? null : { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
}
