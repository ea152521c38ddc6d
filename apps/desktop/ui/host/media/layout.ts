// Where a video element is drawn in the view, as the native layer needs it to lay its picture over
// the page: the element's box in CSS pixels relative to the view, the part of the page its
// scrolling or clipping ancestors let through, its object-fit and its stacking level (z-index). An
// element that draws nothing (not in the document, display:none, hidden, zero size, fully
// transparent itself or through an ancestor) has no box.
//
// Page content painted above a video (a label over the picture, buttons, a dialog) would be hidden
// under the native picture, so the boxes where such content overlaps the video are reported as
// holes the picture leaves out. Paint order follows the practical rule of CSS stacking: a higher
// z-index level first, then positioned over non-positioned content, then later in document order.

export interface LayoutBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ElementLayout {
  box: LayoutBox | null;
  clip: LayoutBox | null;
  fit: string;
  zIndex: number;
}

const HIDDEN: ElementLayout = { box: null, clip: null, fit: 'contain', zIndex: 0 };

function intersect(a: LayoutBox | null, b: LayoutBox): LayoutBox {
  if (!a) return b;
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const right = Math.min(a.x + a.width, b.x + b.width);
  const bottom = Math.min(a.y + a.height, b.y + b.height);
  return { x, y, width: Math.max(0, right - x), height: Math.max(0, bottom - y) };
}

// The padding boxes of the ancestors whose overflow is not visible, intersected (ancestors above a
// fixed-position element do not clip it), and the product of the ancestors' opacities.
function ancestry(element: Element, style: CSSStyleDeclaration): { clip: LayoutBox | null; opacity: number } {
  let clip: LayoutBox | null = null;
  let opacity = opacityOf(style);
  let clipping = style.position !== 'fixed';
  for (let node = element.parentElement; node; node = node.parentElement) {
    const nodeStyle = getComputedStyle(node);
    opacity *= opacityOf(nodeStyle);
    if (clipping && clipsContent(node, nodeStyle)) {
      const rect = node.getBoundingClientRect();
      clip = intersect(clip, {
        x: rect.left + node.clientLeft,
        y: rect.top + node.clientTop,
        width: node.clientWidth,
        height: node.clientHeight,
      });
    }
    clipping &&= nodeStyle.position !== 'fixed';
  }
  return { clip, opacity };
}

// The view itself clips the root and the body.
function clipsContent(node: Element, style: CSSStyleDeclaration): boolean {
  if (node === document.documentElement || node === document.body) return false;
  return [style.overflowX, style.overflowY, style.overflow].some((value) => value && value !== 'visible');
}

function opacityOf(style: CSSStyleDeclaration): number {
  const value = parseFloat(style.opacity);
  return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 1;
}

// At most this many holes are reported per video; content beyond them stays under the picture.
export const MAX_HOLES = 16;

// Elements that draw content of their own whatever their styles.
const REPLACED = new Set([
  'img',
  'canvas',
  'svg',
  'video',
  'iframe',
  'object',
  'embed',
  'input',
  'button',
  'select',
  'textarea',
  'progress',
  'meter',
]);

// Where an element paints: the z-indexes of the stacking levels it sits in, outermost first (an
// element without one of its own sits at 0 in its parent's), and whether it or an ancestor is
// positioned (positioned content paints over in-flow content of the same level).
interface PaintKey {
  levels: number[];
  positioned: boolean;
}

function keyBelow(parent: PaintKey, style: CSSStyleDeclaration): PaintKey {
  const own = parseInt(style.zIndex, 10);
  return {
    levels: Number.isFinite(own) ? [...parent.levels, own] : parent.levels,
    positioned: parent.positioned || (!!style.position && style.position !== 'static'),
  };
}

function paintKeyOf(element: Element): PaintKey {
  const chain: Element[] = [];
  for (let node: Element | null = element; node; node = node.parentElement) chain.unshift(node);
  return chain.reduce((key, node) => keyBelow(key, getComputedStyle(node)), {
    levels: [],
    positioned: false,
  } as PaintKey);
}

function compareKeys(a: PaintKey, b: PaintKey): number {
  for (let i = 0; i < Math.max(a.levels.length, b.levels.length); i += 1) {
    const difference = (a.levels[i] ?? 0) - (b.levels[i] ?? 0);
    if (difference) return difference;
  }
  return Number(a.positioned) - Number(b.positioned);
}

function isTransparent(colour: string): boolean {
  return !colour || colour === 'transparent' || /^rgba\(.*,\s*0(\.0*)?\)$/.test(colour);
}

// Whether the element itself draws something: a replaced element, a background, a border, a
// shadow or text of its own. Empty wrappers do not, though their children may.
function paintsItself(element: Element, style: CSSStyleDeclaration): boolean {
  if (REPLACED.has(element.localName)) return true;
  if (!isTransparent(style.backgroundColor) || (style.backgroundImage && style.backgroundImage !== 'none')) return true;
  if (style.boxShadow && style.boxShadow !== 'none') return true;
  const bordered = (['Top', 'Right', 'Bottom', 'Left'] as const).some(
    (side) =>
      parseFloat(style.getPropertyValue(`border-${side.toLowerCase()}-width`)) > 0 &&
      !['', 'none', 'hidden'].includes(style.getPropertyValue(`border-${side.toLowerCase()}-style`)),
  );
  if (bordered) return true;
  return [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent?.trim());
}

const contains = (outer: LayoutBox, inner: LayoutBox) =>
  inner.x >= outer.x &&
  inner.y >= outer.y &&
  inner.x + inner.width <= outer.x + outer.width &&
  inner.y + inner.height <= outer.y + outer.height;

/**
 * The boxes (CSS pixels, cut to the video's box) of content painted above `video` that overlaps it,
 * at most MAX_HOLES; boxes inside one already found are left out.
 */
export function holesAbove(video: HTMLElement, layout: ElementLayout): LayoutBox[] {
  const area = layout.box;
  if (!area || !document.body) return [];
  const videoKey = paintKeyOf(video);
  const holes: LayoutBox[] = [];
  let pastVideo = false;
  const visit = (parent: Element, parentKey: PaintKey) => {
    for (const child of parent.children) {
      if (holes.length >= MAX_HOLES) return;
      if (child === video) {
        pastVideo = true;
        continue;
      }
      const style = getComputedStyle(child);
      if (style.display === 'none' || opacityOf(style) === 0) continue;
      const key = keyBelow(parentKey, style);
      // An ancestor of the video paints under it; only its other descendants can be above.
      const ancestor = child.contains(video);
      const order = compareKeys(key, videoKey);
      if (
        !ancestor &&
        (order > 0 || (order === 0 && pastVideo)) &&
        style.visibility !== 'hidden' &&
        style.visibility !== 'collapse' &&
        paintsItself(child, style)
      ) {
        const rect = child.getBoundingClientRect();
        const overlap = intersect({ x: rect.left, y: rect.top, width: rect.width, height: rect.height }, area);
        if (overlap.width > 0 && overlap.height > 0 && !holes.some((hole) => contains(hole, overlap)))
          holes.push(overlap);
      }
      visit(child, key);
    }
  };
  visit(document.body, paintKeyOf(document.body));
  return holes;
}

export function layoutOf(element: HTMLElement): ElementLayout {
  if (!element.isConnected) return HIDDEN;
  const style = getComputedStyle(element);
  if (style.display === 'none' || style.visibility === 'hidden' || style.visibility === 'collapse') return HIDDEN;
  const rect = element.getBoundingClientRect();
  if (rect.width <= 0 || rect.height <= 0) return HIDDEN;
  const { clip, opacity } = ancestry(element, style);
  if (opacity === 0) return HIDDEN;
  return {
    box: { x: rect.left, y: rect.top, width: rect.width, height: rect.height },
    clip,
    fit: style.objectFit || 'contain',
    zIndex: parseInt(style.zIndex, 10) || 0,
  };
}
