// Where a video element is drawn in the view, as the native layer needs it to lay its picture over
// the page: the element's box in CSS pixels relative to the view, the part of the page its
// scrolling or clipping ancestors let through, its object-fit and its stacking level (z-index). An
// element that draws nothing (not in the document, display:none, hidden, zero size, fully
// transparent itself or through an ancestor) has no box.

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
