// How people are shown in a server: presence groups and colours, names, the profile's texts, and
// how the member list follows presence changes.
import { memberRoleLabel, type MemberStanding } from '../permissions';

export type PresenceStatus = 'online' | 'idle' | 'busy' | 'away' | 'invisible' | 'offline';

export interface MemberRecord extends MemberStanding {
  id: string;
  username: string;
  nickname?: string | null;
  avatar_url?: string | null;
  status?: string;
  is_online?: boolean;
  role?: string | null;
  role_ids?: string[];
  patron_tier?: string;
  badge_emblem?: string | null;
  has_beta_badge?: boolean;
}

export interface UserProfile {
  id: string;
  username: string;
  nickname?: string | null;
  avatar_url?: string | null;
  status?: string;
  patron_tier?: string;
  badge_emblem?: string | null;
  is_site_owner?: boolean;
  has_beta_badge?: boolean;
  created_at?: string;
}

export interface PresenceEntry {
  status: PresenceStatus;
  listLabel: string;
  profileLabel: string;
  color: string;
  glow: boolean;
}

/** Presence in the order the member list groups it. */
export const presenceTable: readonly PresenceEntry[] = [
  {
    status: 'online',
    listLabel: 'Online',
    profileLabel: 'Online',
    color: '#00ff00',
    glow: true,
  },
  {
    status: 'idle',
    listLabel: 'Idle',
    profileLabel: 'Idle',
    color: '#ffaa00',
    glow: true,
  },
  {
    status: 'busy',
    listLabel: 'Busy',
    profileLabel: 'Do Not Disturb',
    color: '#ff0000',
    glow: true,
  },
  {
    status: 'away',
    listLabel: 'Away',
    profileLabel: 'Away',
    color: '#ff6600',
    glow: true,
  },
  {
    status: 'invisible',
    listLabel: 'Invisible',
    profileLabel: 'Invisible',
    color: '#666666',
    glow: true,
  },
  {
    status: 'offline',
    listLabel: 'Offline',
    profileLabel: 'Offline',
    color: '#444444',
    glow: false,
  },
];

const OFFLINE = presenceTable[presenceTable.length - 1];

/** The presence entry of a status; anything unknown shows as offline. */
export function presenceOf(status: string | undefined): PresenceEntry {
  return presenceTable.find((entry) => entry.status === status) ?? OFFLINE;
}

export interface PresenceGroup {
  entry: PresenceEntry;
  members: MemberRecord[];
}

/** Non-empty groups in presence order; members keep the server's order; unknown statuses are left out. */
export function groupByPresence(members: readonly MemberRecord[]): PresenceGroup[] {
  return presenceTable
    .map((entry) => ({
      entry,
      members: members.filter((member) => member.status === entry.status),
    }))
    .filter((group) => group.members.length > 0);
}

export function displayName(person: { nickname?: string | null; username: string }): string {
  return person.nickname || person.username;
}

/** The role line under a member's name: the label, with a stored role string capitalised. */
export function roleLabelText(member: MemberStanding): string {
  const label = memberRoleLabel(member);
  return label ? label[0].toUpperCase() + label.slice(1) : '';
}

/** Badges are shown for paying tiers and for the site owner. */
export function showsTierBadge(person: { patron_tier?: string; is_site_owner?: boolean }): boolean {
  return (person.patron_tier ?? 'free') !== 'free' || person.is_site_owner === true;
}

export function shortUserId(id: string): string {
  return `${id.slice(0, 8)}...`;
}

export function joinedDate(createdAt: string | undefined): string {
  if (!createdAt) return '';
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime())
    ? ''
    : date.toLocaleDateString('en-US', {
        year: 'numeric',
        month: 'long',
        day: 'numeric',
      });
}

export function withRoleIds(member: MemberRecord): MemberRecord {
  return Array.isArray(member.role_ids) ? member : { ...member, role_ids: [] };
}

export function applyPresence(members: readonly MemberRecord[], userId: string, status: string): MemberRecord[] {
  return members.map((member) =>
    member.id === userId ? { ...member, status, is_online: status !== 'offline' } : member,
  );
}

export function patchMember(
  members: readonly MemberRecord[],
  id: string,
  fields: Partial<MemberRecord>,
): MemberRecord[] {
  return members.map((member) => (member.id === id ? { ...member, ...fields } : member));
}

/** The role a manage dialog starts on: the member's own, an owner shown as admin. */
export function initialRoleChoice(member: MemberRecord): string {
  return member.role === 'owner' ? 'admin' : (member.role ?? 'member');
}

/** What a nickname or a ban reason sends: the trimmed text, or null when nothing is left. */
export function trimmedOrNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}
