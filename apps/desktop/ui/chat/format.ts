// Small display rules of the message views.

const TIME_FORMAT = new Intl.DateTimeFormat('en-US', { hour: '2-digit', minute: '2-digit' });

/** Local time of a server timestamp, "en-US" with two-digit hour and minute; empty when unparsable. */
export function formatMessageTime(createdAt: string | null | undefined): string {
  const date = new Date(createdAt ?? '');
  return Number.isNaN(date.getTime()) ? '' : TIME_FORMAT.format(date);
}

/** "(2.0 KB)": the size in kibibytes with one decimal. */
export function attachmentSizeText(bytes: number): string {
  return `(${(bytes / 1024).toFixed(1)} KB)`;
}
