// The gateway's wire format: outgoing `{type, payload}`; incoming frames name their event in
// `type` (or `event` when `type` is missing or empty) and carry it in `payload` when truthy,
// otherwise the whole frame is the payload.

export interface DecodedFrame {
  event: string;
  payload: unknown;
}

export function decodeFrame(frame: unknown): DecodedFrame | null {
  if (!frame || typeof frame !== 'object' || Array.isArray(frame)) return null;
  const { type, event, payload } = frame as { type?: unknown; event?: unknown; payload?: unknown };
  const name = typeof type === 'string' && type ? type : typeof event === 'string' && event ? event : null;
  if (!name) return null;
  return { event: name, payload: payload ? payload : frame };
}

export function encodeFrame(type: string, payload: unknown): string {
  return JSON.stringify({ type, payload });
}
