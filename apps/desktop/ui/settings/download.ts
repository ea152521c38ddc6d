// Offers a text to the user as a file: the page hands it to the host as a download, and the host
// asks where to save it.

/** How long the object address stays valid after the download started. */
const RELEASE_AFTER_MS = 60_000;

export function saveTextFile(fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), RELEASE_AFTER_MS);
}
