// Gives a field the focus as it appears (a dialog's first field, an editor opened in place). The
// `autofocus` attribute is not enough: it only takes effect while nothing holds the focus, and the
// button that opened the field, or another one clicked before, usually does.
export function focusOnMount(node: HTMLElement): void {
  node.focus();
}
