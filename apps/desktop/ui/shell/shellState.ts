// The shell's selection and the rules that change it, as pure functions over a plain record.
import type { RemovalEvent } from '../core/gatewayEvents';

export type Pane = 'nav' | 'chat' | 'roster';

export interface ChannelRef {
  id: string;
  name: string;
  channel_type?: string;
  [field: string]: unknown;
}

export interface ConversationRef {
  id: string;
  participant_id: string;
  participant_username: string | null;
  participant_public_key?: string | null;
  [field: string]: unknown;
}

export interface Selection {
  activeServer: string | null;
  activeChannel: ChannelRef | null;
  activeConversation: ConversationRef | null;
  rosterOpen: boolean;
  /** Which column a narrow window shows. */
  pane: Pane;
}

export const emptySelection: Readonly<Selection> = {
  activeServer: null,
  activeChannel: null,
  activeConversation: null,
  rosterOpen: false,
  pane: 'nav',
};

export function selectServer(s: Selection, serverId: string | null): Selection {
  return { ...s, activeServer: serverId, activeChannel: null, activeConversation: null, pane: 'nav' };
}

export function selectChannel(s: Selection, channel: ChannelRef): Selection {
  return { ...s, activeChannel: channel, pane: 'chat' };
}

export function clearChannel(s: Selection): Selection {
  return { ...s, activeChannel: null };
}

export function selectConversation(s: Selection, conversation: ConversationRef): Selection {
  return { ...s, activeConversation: conversation, pane: 'chat' };
}

export function toggleRoster(s: Selection): Selection {
  const rosterOpen = !s.rosterOpen;
  return { ...s, rosterOpen, pane: rosterOpen ? 'roster' : 'chat' };
}

export function closeRoster(s: Selection): Selection {
  return { ...s, rosterOpen: false, pane: 'chat' };
}

export function backToNavigation(s: Selection): Selection {
  return { ...s, pane: 'nav' };
}

/** Losing the open server falls back to the direct-conversation home. */
export function removeServer(s: Selection, serverId: string): Selection {
  if (s.activeServer !== serverId) return s;
  return { ...s, activeServer: null, activeChannel: null, rosterOpen: false, pane: 'nav' };
}

export function removalNotice({ server_name: name = '', reason }: RemovalEvent): string | null {
  switch (reason) {
    case 'kicked':
      return `You were removed from ${name}.`;
    case 'banned':
      return `You were banned from ${name}.`;
    case 'deleted':
      return `${name} was deleted.`;
    default:
      return null;
  }
}

export type MainArea = 'voice' | 'channel' | 'conversation' | 'server-home' | 'home';

export function chooseMainArea(s: Selection): MainArea {
  if (s.activeChannel && s.activeServer) return s.activeChannel.channel_type === 'voice' ? 'voice' : 'channel';
  if (s.activeConversation) return 'conversation';
  return s.activeServer ? 'server-home' : 'home';
}

/** The member list shows only beside a server. */
export function rosterVisible(s: Selection): boolean {
  return s.rosterOpen && s.activeServer !== null;
}
