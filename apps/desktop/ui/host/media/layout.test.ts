// Where a video element is drawn: its box, the clip of its ancestors, its fit, and when it draws nothing.
import { afterEach, describe, expect, it } from 'vitest';
import { layoutOf } from './layout';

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
    const video = boxed('video', { x: 0, y: 0, width: 320, height: 180 }, 'opacity: 0.5; z-index: 3; position: relative');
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
