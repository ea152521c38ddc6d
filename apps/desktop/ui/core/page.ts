// The one place that restarts the page, so that tests can observe a forced sign-out.
export function reloadPage(): void {
  globalThis.location.reload();
}
