// Where a video element is drawn in the view, as the native layer needs it to lay its picture over
// the page: the element's box in CSS pixels relative to the view, the part of the page its
// scrolling or clipping ancestors let through, and its object-fit. An element that draws nothing
// (not in the document, display:none, hidden, zero size) has no box.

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
}

const HIDDEN: ElementLayout = { box: null, clip: null, fit: 'contain' };

function intersect(a: LayoutBox | null, b: LayoutBox): LayoutBox {
  if (!a) return b;
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const right = Math.min(a.x + a.width, b.x + b.width);
  const bottom = Math.min(a.y + a.height, b.y + b.height);
  return { x, y, width: Math.max(0, right - x), height: Math.max(0, bottom - y) };
}

// The padding boxes of the ancestors whose overflow is not visible, intersected. Ancestors above a
// fixed-position element do not clip it.
function clipOf(element: Element, style: CSSStyleDeclaration): LayoutBox | null {
  let clip: LayoutBox | null = null;
  let position = style.position;
  for (let node = element.parentElement; node && position !== 'fixed'; node = node.parentElement) {
    const nodeStyle = getComputedStyle(node);
    position = nodeStyle.position;
    const overflows = [nodeStyle.overflowX, nodeStyle.overflowY, nodeStyle.overflow];
    if (!overflows.some((value) => value && value !== 'visible')) continue;
    if (node === document.documentElement || node === document.body) continue; // the view clips these
    const rect = node.getBoundingClientRect();
    clip = intersect(clip, {
      x: rect.left + node.clientLeft,
      y: rect.top + node.clientTop,
      width: node.clientWidth,
      height: node.clientHeight,
    });
  }
  return clip;
}

export function layoutOf(element: HTMLElement): ElementLayout {
  if (!element.isConnected) return HIDDEN;
  const style = getComputedStyle(element);
  if (style.display === 'none' || style.visibility === 'hidden' || style.visibility === 'collapse') return HIDDEN;
  const rect = element.getBoundingClientRect();
  if (rect.width <= 0 || rect.height <= 0) return HIDDEN;
  return {
    box: { x: rect.left, y: rect.top, width: rect.width, height: rect.height },
    clip: clipOf(element, style),
    fit: style.objectFit || 'contain',
  };
}
