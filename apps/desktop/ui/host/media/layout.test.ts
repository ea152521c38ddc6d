// Where a video element is drawn: its box, the clip of its ancestors, its fit, when it draws nothing,
// and the page content painted above it.
import { afterEach, describe, expect, it } from 'vitest';
import { holesAbove, layoutOf, MAX_HOLES } from './layout';

function boxed(tag: string, rect: { x: number; y: number; width: number; height: number }, style = ''): HTMLElement {
  const element = document.createElement(tag);
  element.setAttribute('style', style);
  element.getBoundingClientRect = () => DOMRect.fromRect(rect);
  return element;
}

afterEach(() => document.body.replaceChildren());

describe('video element layout', () => {
  it('gives the box, the fit and the clip of scrolling ancestors', () => {
    const outer = boxed('div', { x: 0, y: 50, width: 500, height: 300 }, 'overflow: hidden');
    const inner = boxed('div', { x: 100, y: 0, width: 800, height: 200 }, 'overflow: auto');
    const plain = boxed('div', { x: -1000, y: -1000, width: 1, height: 1 }); // does not clip
    const video = boxed('video', { x: 120, y: 100, width: 320, height: 180 }, 'object-fit: cover');
    plain.append(video);
    inner.append(plain);
    outer.append(inner);
    document.body.append(outer);
    // jsdom has no layout: the client sizes are those of the boxes.
    for (const [element, width, height] of [
      [outer, 500, 300],
      [inner, 800, 200],
    ] as const) {
      Object.defineProperties(element, { clientWidth: { value: width }, clientHeight: { value: height } });
    }
    expect(layoutOf(video)).toEqual({
      box: { x: 120, y: 100, width: 320, height: 180 },
      clip: { x: 100, y: 50, width: 400, height: 150 },
      fit: 'cover',
      zIndex: 0,
    });
    // A fixed element is not clipped by what lies above it; a fixed ancestor still clips.
    video.style.position = 'fixed';
    expect(layoutOf(video).clip).toBeNull();
    video.style.position = '';
    inner.style.position = 'fixed';
    expect(layoutOf(video).clip).toEqual({ x: 100, y: 0, width: 800, height: 200 });
  });

  it('reads the z-index, and has no box when the element or an ancestor is fully transparent', () => {
    const outer = boxed('div', { x: 0, y: 0, width: 500, height: 300 }, 'opacity: 0.5');
    const video = boxed(
      'video',
      { x: 0, y: 0, width: 320, height: 180 },
      'opacity: 0.5; z-index: 3; position: relative',
    );
    outer.append(video);
    document.body.append(outer);
    expect(layoutOf(video)).toMatchObject({ box: { width: 320 }, zIndex: 3 });
    outer.style.opacity = '0';
    expect(layoutOf(video).box).toBeNull(); // invisible
  });

  it('has no box when the element draws nothing', () => {
    const video = boxed('video', { x: 0, y: 0, width: 320, height: 180 });
    expect(layoutOf(video).box).toBeNull(); // not in the document
    document.body.append(video);
    expect(layoutOf(video)).toMatchObject({ box: { width: 320 }, fit: 'contain' });
    for (const style of ['display: none', 'visibility: hidden']) {
      video.setAttribute('style', style);
      expect(layoutOf(video).box).toBeNull();
    }
    video.setAttribute('style', '');
    video.getBoundingClientRect = () => DOMRect.fromRect({ x: 5, y: 5, width: 0, height: 180 });
    expect(layoutOf(video).box).toBeNull();
  });
});

describe('content painted above a video', () => {
  const VIDEO = { x: 100, y: 100, width: 400, height: 300 };
  const LABEL = 'background: black';

  // A call view: the picture with content around it, in document order.
  function stage(...children: HTMLElement[]): HTMLElement {
    const video = boxed('video', VIDEO);
    const view = boxed('div', { x: 0, y: 0, width: 800, height: 600 }, 'background: white');
    view.append(video, ...children);
    document.body.append(view);
    return video;
  }
  const holes = (video: HTMLElement) => holesAbove(video, layoutOf(video));

  it('reports what is later in document order, cut to the video, and skips what draws nothing', () => {
    const label = boxed('span', { x: 90, y: 110, width: 200, height: 20 }, 'position: absolute');
    label.textContent = 'Ada is sharing their screen';
    const button = boxed('button', { x: 450, y: 350, width: 100, height: 100 });
    const wrapper = boxed('div', { x: 100, y: 100, width: 400, height: 300 }, 'position: absolute'); // draws nothing itself
    const icon = boxed('div', { x: 120, y: 300, width: 20, height: 20 }, 'background: red');
    wrapper.append(icon);
    const away = boxed('div', { x: 600, y: 0, width: 100, height: 100 }, LABEL); // does not overlap
    const hidden = ['display: none', 'visibility: hidden', 'opacity: 0'].map((style) =>
      boxed('div', VIDEO, `${LABEL}; ${style}`),
    );
    const video = stage(label, button, wrapper, away, ...hidden);
    expect(holes(video)).toEqual([
      { x: 100, y: 110, width: 190, height: 20 },
      { x: 450, y: 350, width: 50, height: 50 },
      { x: 120, y: 300, width: 20, height: 20 },
    ]);
  });

  it('follows paint order: earlier content is under the video unless positioned or with a higher z-index', () => {
    const before = boxed('div', { x: 100, y: 100, width: 50, height: 50 }, LABEL);
    const video = boxed('video', VIDEO);
    const view = boxed('div', { x: 0, y: 0, width: 800, height: 600 });
    view.append(before, video);
    document.body.append(view);
    expect(holes(video)).toEqual([]);
    before.style.position = 'absolute';
    expect(holes(video)).toHaveLength(1);
    before.style.position = '';
    before.style.zIndex = '1';
    expect(holes(video)).toHaveLength(1);
    // Later content of a lower level stays under a video with a z-index; equal levels go by order.
    video.style.cssText = 'position: relative; z-index: 2';
    const after = boxed('div', VIDEO, 'position: absolute; z-index: 1; background: red');
    view.append(after);
    expect(holes(video)).toEqual([]);
    after.style.zIndex = '2';
    expect(holes(video)).toEqual([VIDEO]);
  });

  it('treats a dialog over the view as one hole and bounds the count', () => {
    const dialog = boxed('div', { x: 50, y: 50, width: 700, height: 500 }, 'position: fixed; background: white');
    dialog.append(boxed('button', { x: 150, y: 150, width: 80, height: 30 })); // inside the dialog's hole
    const video = stage(dialog);
    expect(holes(video)).toEqual([VIDEO]);
    dialog.remove();
    const many = Array.from({ length: MAX_HOLES + 4 }, (_, i) =>
      boxed('i', { x: 100 + i, y: 100, width: 1, height: 1 }, LABEL),
    );
    video.parentElement!.append(...many);
    expect(holes(video)).toHaveLength(MAX_HOLES);
    expect(holesAbove(video, { box: null, clip: null, fit: 'contain', zIndex: 0 })).toEqual([]);
  });
});
