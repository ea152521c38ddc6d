// The voice channel's protocol rules as pure functions: wire records to participants, the roster
// events, who answers whose offer, speaking per frame and the join failure texts.
import { mediaFailure } from '../rtc/mediaErrors';
import { JOIN_ERROR_TEXTS, SPEAKING_THRESHOLD, VOICE_LINK_TEXTS } from './constants';

export interface VoiceParticipant {
  userId: string;
  username: string;
  muted: boolean;
  /** Computed here from received audio; false for entries built from server data. */
  speaking: boolean;
}

/** A participant as the server sends it (join answer, rosters, roster events). */
export interface WireParticipant {
  user_id: string;
  username?: string;
  muted?: boolean;
}

export type Rosters = Record<string, VoiceParticipant[]>;

export function toParticipant(wire: WireParticipant): VoiceParticipant {
  return { userId: String(wire.user_id), username: wire.username ?? '', muted: !!wire.muted, speaking: false };
}

export function participantMap(list: WireParticipant[]): Map<string, VoiceParticipant> {
  return new Map(list.map((wire) => [String(wire.user_id), toParticipant(wire)]));
}

/** The rosters answer: channel id → participants; anything else in it is skipped. */
export function rostersFromWire(body: unknown): Rosters {
  const rosters: Rosters = {};
  if (!body || typeof body !== 'object' || Array.isArray(body)) return rosters;
  for (const [channelId, list] of Object.entries(body as Record<string, unknown>)) {
    if (Array.isArray(list)) rosters[channelId] = (list as WireParticipant[]).map(toParticipant);
  }
  return rosters;
}

/** Someone joined: they move to the end of the channel's list with the new data. */
export function rosterJoined(rosters: Rosters, channelId: string, wire: WireParticipant): Rosters {
  const others = (rosters[channelId] ?? []).filter((entry) => entry.userId !== String(wire.user_id));
  return { ...rosters, [channelId]: [...others, toParticipant(wire)] };
}

/** Someone left: an emptied channel loses its key, so no roster line is shown for it. */
export function rosterLeft(rosters: Rosters, channelId: string, userId: string): Rosters {
  const list = rosters[channelId];
  if (!list) return rosters;
  const { [channelId]: _removed, ...rest } = rosters;
  const remaining = list.filter((entry) => entry.userId !== userId);
  return remaining.length > 0 ? { ...rest, [channelId]: remaining } : rest;
}

export function rosterMuted(rosters: Rosters, channelId: string, userId: string, muted: boolean): Rosters {
  const list = rosters[channelId];
  if (!list) return rosters;
  return { ...rosters, [channelId]: list.map((entry) => (entry.userId === userId ? { ...entry, muted } : entry)) };
}

/** Sets fields of one entry, when there is one. */
export function updateParticipant(
  participants: Map<string, VoiceParticipant>,
  userId: string,
  fields: Partial<VoiceParticipant>,
): Map<string, VoiceParticipant> {
  const entry = participants.get(userId);
  if (!entry) return participants;
  return new Map(participants).set(userId, { ...entry, ...fields });
}

export type OfferAction = 'answer' | 'replace-and-answer' | 'ignore';

/**
 * What to do with an offer from `fromId`, given the connection already held to them. Both sides
 * of a pair that offered at the same moment reach opposite answers: the lower user id drops its
 * own offer and answers, the higher keeps its offer and waits for that answer. (Dropping means a
 * fresh connection, since not every engine can roll a local offer back.) An offer over a
 * connection that already has the peer's description means the peer started over.
 */
export function offerAction(
  held: { signalingState: RTCSignalingState; hasRemoteDescription: boolean } | null,
  selfId: string,
  fromId: string,
): OfferAction {
  if (!held) return 'answer';
  if (held.signalingState === 'have-local-offer') return selfId < fromId ? 'replace-and-answer' : 'ignore';
  return held.hasRemoteDescription ? 'replace-and-answer' : 'answer';
}

/** Where our connection to one participant stands. */
export type VoiceLink = 'connecting' | 'connected' | 'reconnecting' | 'lost';

/**
 * Which side of a pair builds a failed connection again: the side that keeps its own offer when
 * both offered at once, so the two never offer against each other a second time.
 */
export function rebuildsFailedLink(selfId: string, otherId: string): boolean {
  return selfId > otherId;
}

/** What a participant's tile says about the connection; nothing while it works. */
export function linkText(link: VoiceLink | undefined): string | null {
  return !link || link === 'connected' ? null : VOICE_LINK_TEXTS[link];
}

/** One frame's verdict: the mean of the frequency bins above the threshold. */
export function isSpeaking(bins: Uint8Array): boolean {
  if (bins.length === 0) return false;
  let sum = 0;
  for (const value of bins) sum += value;
  return sum / bins.length > SPEAKING_THRESHOLD;
}

export function joinErrorText(error: unknown): string {
  return JOIN_ERROR_TEXTS[mediaFailure(error)];
}

/** Where the voice connection stands as seen from the panel of one channel. */
export function panelPlace(state: { status: string; channelId: string | null }, channelId: string) {
  const here = state.channelId === channelId;
  return {
    here,
    connectedHere: here && state.status === 'connected',
    connectingHere: here && state.status === 'connecting',
    elsewhere: !here && state.status !== 'idle',
  };
}
