// The gateway's wire format: outgoing `{type, payload}`; incoming frames name their event in
// `type` (or `event` when `type` is missing or empty) and carry it in `payload` when truthy,
// otherwise the whole frame is the payload. The server announces many presence changes at once
// as one "presences_updated" frame; it is read as the "presence_updated" events it stands for.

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

const PRESENCE_BATCH = 'presences_updated';
const PRESENCE_CHANGE = 'presence_updated';

/** The events one incoming frame carries, in order: none, one, or one per entry of a presence batch. */
export function decodeFrames(frame: unknown): DecodedFrame[] {
  const decoded = decodeFrame(frame);
  if (!decoded) return [];
  if (decoded.event !== PRESENCE_BATCH) return [decoded];
  const { presences } = decoded.payload as { presences?: unknown };
  if (!Array.isArray(presences)) return [];
  return presences
    .filter((entry: unknown) => !!entry && typeof entry === 'object' && !Array.isArray(entry))
    .map((entry: unknown) => ({ event: PRESENCE_CHANGE, payload: entry }));
}

export function encodeFrame(type: string, payload: unknown): string {
  return JSON.stringify({ type, payload });
}
