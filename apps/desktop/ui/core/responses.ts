// Reading server answers: JSON bodies that may be missing or malformed, and the error convention
// (a failed answer carries `{ "error": "text" }`).

export async function readJsonTolerant(response: Response): Promise<unknown> {
  try {
    const text = await response.text();
    return text ? (JSON.parse(text) as unknown) : null;
  } catch {
    return null;
  }
}

/** The failed answer's `error` text, or the fallback when it has none. */
export async function responseErrorText(response: Response, fallback: string): Promise<string> {
  const body = await readJsonTolerant(response);
  const error = (body as { error?: unknown } | null)?.error;
  return typeof error === 'string' && error ? error : fallback;
}
