// Gives a dialog's first field the focus as the dialog opens. The `autofocus` attribute is not
// enough: it only takes effect while nothing holds the focus, and the button that opened the
// dialog usually does.
export function focusOnMount(node: HTMLElement): void {
  node.focus();
}
