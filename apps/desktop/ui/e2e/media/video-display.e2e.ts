// Video in the desktop window is drawn natively over the page: checked on the real screen (a grab of
// the private X display) against where the page lays out the video element, as it moves, changes
// fit, leaves the view, has page content over it and disappears.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDesktopSession, type DesktopSession } from '../window/desktopSession';
import { boundsWhere, grabScreen, type Region } from './screen';

process.env.TESMORA_MEDIA_FAKE_DEVICES = '1';

// The stage covers the whole view in one colour the test picture (a white ball on black) never has.
const STAGE = [0, 200, 100] as const;
const isStage = (r: number, g: number, b: number) => r === STAGE[0] && g === STAGE[1] && b === STAGE[2];

describe('native video in the desktop window', { timeout: 180_000 }, () => {
  let session: DesktopSession;

  beforeAll(async () => {
    session = await startDesktopSession();
    await session.driver.run(`
      while (document.readyState !== 'complete' || typeof RTCPeerConnection === 'undefined') {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      const stage = document.createElement('div');
      stage.style.cssText = 'position: fixed; inset: 0; z-index: 2147483647; background: rgb(${STAGE.join(',')});';
      const video = document.createElement('video');
      video.autoplay = true;
      video.muted = true;
      stage.append(video);
      document.body.append(stage);
      const events = [];
      for (const type of ['loadedmetadata', 'resize']) {
        video.addEventListener(type, () => events.push(type + ' ' + video.videoWidth + 'x' + video.videoHeight));
      }
      video.srcObject = await navigator.mediaDevices.getUserMedia({ video: true });
      globalThis.__stage = { stage, video, events };
      return true;`);
  });

  afterAll(async () => {
    await session?.stop();
  });

  const style = (css: string) =>
    session.driver.run(`__stage.video.style.cssText = ${JSON.stringify(css)}; return true;`);

  // The picture on screen, relative to the view (the stage's extent): whatever is not stage colour.
  // Undefined while the stage is not drawn yet.
  async function picture(): Promise<Region | null | undefined> {
    const screen = await grabScreen(session.display);
    const view = boundsWhere(screen, isStage);
    if (!view) return undefined;
    const shown = boundsWhere(screen, (r, g, b) => !isStage(r, g, b), view);
    return shown && { ...shown, x: shown.x - view.x, y: shown.y - view.y };
  }

  const near = (a: Region | null | undefined, b: Region | null) =>
    a === b ||
    (!!a &&
      !!b &&
      Math.abs(a.x - b.x) <= 2 &&
      Math.abs(a.y - b.y) <= 2 &&
      Math.abs(a.width - b.width) <= 2 &&
      Math.abs(a.height - b.height) <= 2);

  // Grabs until the picture is where expected (layout reports and drawing take a few frames; on a
  // loaded machine much longer).
  async function pictureBecomes(expected: Region | null): Promise<Region | null | undefined> {
    const end = Date.now() + 30_000;
    let seen = await picture();
    while (!near(seen, expected) && Date.now() < end) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      seen = await picture();
    }
    return seen;
  }

  it("draws the picture in the element's box and reports its size", async () => {
    await style('position: absolute; left: 100px; top: 80px; width: 320px; height: 240px; object-fit: fill;');
    expect(await pictureBecomes({ x: 100, y: 80, width: 320, height: 240 })).toEqual({
      x: 100,
      y: 80,
      width: 320,
      height: 240,
    });
    expect(
      await session.driver.run('return [__stage.video.videoWidth, __stage.video.videoHeight, __stage.events];'),
    ).toEqual([640, 480, ['loadedmetadata 640x480']]);
  });

  it('follows the element as it moves, changes fit and leaves the view', async () => {
    await style('position: absolute; left: 700px; top: 300px; width: 320px; height: 240px; object-fit: fill;');
    expect(
      near(await pictureBecomes({ x: 700, y: 300, width: 320, height: 240 }), {
        x: 700,
        y: 300,
        width: 320,
        height: 240,
      }),
    ).toBe(true);
    // contain: a 4:3 picture in a wide box is centred at the box's height.
    await style('position: absolute; left: 200px; top: 100px; width: 320px; height: 120px; object-fit: contain;');
    expect(
      near(await pictureBecomes({ x: 280, y: 100, width: 160, height: 120 }), {
        x: 280,
        y: 100,
        width: 160,
        height: 120,
      }),
    ).toBe(true);
    // cover: the picture fills the box, cut to it.
    await style('position: absolute; left: 200px; top: 100px; width: 320px; height: 120px; object-fit: cover;');
    expect(
      near(await pictureBecomes({ x: 200, y: 100, width: 320, height: 120 }), {
        x: 200,
        y: 100,
        width: 320,
        height: 120,
      }),
    ).toBe(true);
    // Half out of the view on the left: only the visible half is drawn, and nothing outside the window.
    await style('position: absolute; left: -160px; top: 50px; width: 320px; height: 240px; object-fit: fill;');
    expect(
      near(await pictureBecomes({ x: 0, y: 50, width: 160, height: 240 }), { x: 0, y: 50, width: 160, height: 240 }),
    ).toBe(true);
  });

  it('stacks pictures as the page paints them: later on top, unless a z-index says otherwise', async () => {
    await style('position: absolute; left: 100px; top: 80px; width: 320px; height: 240px; object-fit: fill;');
    await session.driver.run(`
      const screen = document.createElement('video');
      screen.style.cssText = 'position: absolute; left: 260px; top: 200px; width: 320px; height: 240px; object-fit: fill;';
      __stage.stage.append(screen);
      screen.srcObject = await navigator.mediaDevices.getDisplayMedia({ video: true });
      __stage.screen = screen;
      return true;`);
    // A point inside both: the screen's test picture is coloured bars, the camera's black and white.
    const colourfulAtOverlap = async () => {
      const screen = await grabScreen(session.display);
      const view = boundsWhere(screen, isStage);
      if (!view) return undefined;
      const i = ((view.y + 260) * screen.width + view.x + 340) * 3;
      const channels = [...screen.pixels.subarray(i, i + 3)];
      return Math.max(...channels) - Math.min(...channels) > 60;
    };
    const becomes = async (colourful: boolean) => {
      const end = Date.now() + 30_000;
      while ((await colourfulAtOverlap()) !== colourful && Date.now() < end) {
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      return colourfulAtOverlap();
    };
    expect(await becomes(true)).toBe(true);
    await style(
      'position: absolute; left: 100px; top: 80px; width: 320px; height: 240px; object-fit: fill; z-index: 1;',
    );
    expect(await becomes(false)).toBe(false);
    await session.driver.run(`
      __stage.screen.srcObject.getTracks().forEach((track) => track.stop());
      __stage.screen.remove();
      return true;`);
  });

  it('leaves page content painted over the picture visible, and covers its place again once it is gone', async () => {
    await style('position: absolute; left: 100px; top: 80px; width: 320px; height: 240px; object-fit: fill;');
    const LABEL = [200, 0, 150] as const; // a colour the test picture never has
    await session.driver.run(`
      const label = document.createElement('span');
      label.textContent = 'Ada is sharing their screen';
      label.style.cssText = 'position: absolute; left: 110px; top: 90px; width: 160px; height: 30px; background: rgb(${LABEL.join(',')});';
      __stage.stage.append(label);
      __stage.label = label;
      return true;`);
    // What the middle of the label's place, inside the picture's box, shows.
    const shownThere = async () => {
      const screen = await grabScreen(session.display);
      const view = boundsWhere(screen, isStage);
      if (!view) return undefined;
      const i = ((view.y + 105) * screen.width + view.x + 190) * 3;
      const [r, g, b] = screen.pixels.subarray(i, i + 3);
      if ([r, g, b].every((value, channel) => Math.abs(value - LABEL[channel]) <= 8)) return 'label';
      return isStage(r, g, b) ? 'stage' : 'picture';
    };
    const becomes = async (expected: string) => {
      const end = Date.now() + 30_000;
      while ((await shownThere()) !== expected && Date.now() < end) {
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      return shownThere();
    };
    expect(await becomes('label')).toBe('label');
    await session.driver.run('__stage.label.remove(); return true;');
    expect(await becomes('picture')).toBe('picture');
  });

  it('hides with the element: display none, hidden, transparent, zero size, removed', async () => {
    const box = 'position: absolute; left: 100px; top: 80px; width: 320px; height: 240px; object-fit: fill;';
    const shown = { x: 100, y: 80, width: 320, height: 240 };
    for (const hiding of ['display: none;', 'visibility: hidden;', 'opacity: 0;', 'width: 0;']) {
      await style(box + hiding);
      expect(await pictureBecomes(null), hiding).toBeNull();
      await style(box);
      expect(near(await pictureBecomes(shown), shown), `back after ${hiding}`).toBe(true);
    }
    await session.driver.run('__stage.video.remove(); return true;');
    expect(await pictureBecomes(null)).toBeNull();
  });
});
