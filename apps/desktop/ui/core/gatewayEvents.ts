// Every event the server sends over the gateway, by name, with the payload it carries. A handler
// gets its event's payload type from here. Frames come from the network unchecked: fields a
// handler must test before use are optional.
import type { ChannelMessage, ChannelRecord, DirectMessage } from './records';

/** A change within a server; `user_id` names the member concerned, if any. */
export interface ServerEvent {
  server_id?: string;
  user_id?: string;
}

export interface TypingEvent {
  channel_id?: string;
  conversation_id?: string;
  user_id?: string;
}

export interface PresenceEvent {
  user_id?: string;
  status?: string;
}

/** This user no longer belongs to a server (also announced locally by the views that cause it). */
export interface RemovalEvent {
  server_id?: string;
  server_name?: string;
  reason?: string;
}

/** Voice-channel signalling relayed from another participant. */
export interface VoiceSignal {
  channel_id?: string;
  from_user?: string;
  sdp?: RTCSessionDescriptionInit;
  candidate?: RTCIceCandidateInit;
}

/** A participant who took, left or changed a seat in a voice channel. */
export interface VoiceSeatEvent {
  channel_id: string;
  user_id: string;
  username?: string;
  muted?: boolean;
}

/** A call frame relayed from the peer. */
export interface CallFrame {
  from_user?: string;
}

export interface CallInvite extends CallFrame {
  from_username?: string;
  with_video?: boolean;
}

export interface CallDescription extends CallFrame {
  sdp?: RTCSessionDescriptionInit;
}

export interface CallCandidate extends CallFrame {
  candidate?: RTCIceCandidateInit;
}

export interface CallRefusal extends CallFrame {
  reason?: string;
}

export interface GatewayEvents {
  new_message: ChannelMessage;
  message_updated: Partial<ChannelMessage> & { id: string };
  message_deleted: { message_id: string };
  new_direct_message: DirectMessage;
  typing: TypingEvent;
  presence_updated: PresenceEvent;

  channel_created: ChannelRecord;
  channel_updated: ChannelRecord;
  channel_deleted: { id: string };
  channel_overwrite_changed: ServerEvent;
  member_joined: ServerEvent;
  member_left: ServerEvent;
  member_updated: ServerEvent;
  role_created: ServerEvent;
  role_updated: ServerEvent;
  role_deleted: ServerEvent;
  member_role_assigned: ServerEvent;
  member_role_unassigned: ServerEvent;
  removed_from_server: RemovalEvent;

  'voice-offer': VoiceSignal;
  'voice-answer': VoiceSignal;
  'voice-ice-candidate': VoiceSignal;
  voice_participant_joined: VoiceSeatEvent;
  voice_participant_left: VoiceSeatEvent;
  voice_state_updated: VoiceSeatEvent;

  'call-invite': CallInvite;
  'webrtc-offer': CallDescription;
  'webrtc-answer': CallDescription;
  'ice-candidate': CallCandidate;
  'call-accept': CallFrame;
  'call-reject': CallRefusal;
  'call-busy': CallFrame;
  'call-cancel': CallFrame;
  'call-hangup': CallFrame;
  'call-answered-elsewhere': CallFrame;
  'screen-share-start': CallFrame;
  'screen-share-stop': CallFrame;
}

export type GatewayEventName = keyof GatewayEvents;

export type GatewayHandler<E extends GatewayEventName> = (payload: GatewayEvents[E]) => void;

/** A table of handlers by event name, as the views and units subscribe them. */
export type GatewayHandlers = { [E in GatewayEventName]?: GatewayHandler<E> };

/** What a subscriber needs of the gateway; the units take this so that tests pass fakes. */
export interface GatewayListener {
  on<E extends GatewayEventName>(event: E, handler: GatewayHandler<E>): void;
}

export interface GatewaySubscriber extends GatewayListener {
  off<E extends GatewayEventName>(event: E, handler: GatewayHandler<E>): void;
}

function entries(handlers: GatewayHandlers): [GatewayEventName, GatewayHandler<GatewayEventName>][] {
  // Each entry pairs a name with its own handler type; the table's type guarantees it.
  return Object.entries(handlers) as [GatewayEventName, GatewayHandler<GatewayEventName>][];
}

/** Subscribes each handler of the table for good. */
export function listenAll(gateway: GatewayListener, handlers: GatewayHandlers): void {
  for (const [event, handler] of entries(handlers)) gateway.on(event, handler);
}

/** Subscribes each handler of the table; answers the function that unsubscribes them all. */
export function subscribeAll(gateway: GatewaySubscriber, handlers: GatewayHandlers): () => void {
  listenAll(gateway, handlers);
  return () => {
    for (const [event, handler] of entries(handlers)) gateway.off(event, handler);
  };
}
