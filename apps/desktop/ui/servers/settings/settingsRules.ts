// Pure rules of the server settings view: which tabs show, the invite and audit-log texts, the
// audit-log query, and the usage meters.
import { canAdminister, canManageRoles, canModerate } from '../permissions';

export type SettingsTab = 'Overview' | 'Emojis' | 'Invites' | 'Bans' | 'Audit Log' | 'Roles' | 'Usage';

export const AUDIT_PAGE_SIZE = 50;
export const COPIED_MS = 2000;

/** The tabs in their order, each shown by rank or permission. */
export function visibleTabs(rank: number, permissions: readonly string[]): SettingsTab[] {
  const tabs: SettingsTab[] = ['Overview', 'Emojis'];
  if (canModerate(rank)) tabs.push('Invites', 'Bans', 'Audit Log');
  if (canManageRoles(permissions)) tabs.push('Roles');
  if (canAdminister(rank)) tabs.push('Usage');
  return tabs;
}

export interface Invite {
  code: string;
  uses?: number;
  max_uses?: number | null;
  expires_at?: string | null;
  created_by?: string | null;
}

const HOUR_MS = 3_600_000;

export function expiryText(expiresAt: string | null | undefined, now: number): string {
  if (!expiresAt) return 'never expires';
  const hours = (Date.parse(expiresAt) - now) / HOUR_MS;
  if (!(hours >= 1)) return 'expires in under an hour';
  if (hours < 48) return `expires in ${Math.round(hours)}h`;
  return `expires in ${Math.round(hours / 24)} days`;
}

export function inviteSummary(invite: Invite, now: number): string {
  const limit = invite.max_uses ? ` / ${invite.max_uses}` : '';
  const by = invite.created_by ? ` · by ${invite.created_by}` : '';
  return `${invite.uses ?? 0}${limit} used · ${expiryText(invite.expires_at, now)}${by}`;
}

export const EXPIRY_CHOICES: readonly { label: string; hours: number | null }[] = [
  { label: 'After 1 hour', hours: 1 },
  { label: 'After 1 day', hours: 24 },
  { label: 'After 7 days', hours: 168 },
  { label: 'After 30 days', hours: 720 },
  { label: 'Never', hours: null },
];

export const MAX_USE_CHOICES: readonly { label: string; uses: number | null }[] = [
  { label: 'No limit', uses: null },
  { label: '1 use', uses: 1 },
  { label: '5 uses', uses: 5 },
  { label: '10 uses', uses: 10 },
  { label: '25 uses', uses: 25 },
  { label: '100 uses', uses: 100 },
];

export interface AuditEntry {
  id: string;
  action: string;
  actor_username?: string | null;
  target_username?: string | null;
  target_channel_name?: string | null;
  metadata?: { old_role?: string; new_role?: string } | null;
  reason?: string | null;
  created_at: string;
}

export function auditSentence(entry: AuditEntry): string {
  const actor = entry.actor_username ?? 'A deleted user';
  const target = entry.target_username ?? 'a deleted user';
  switch (entry.action) {
    case 'member_kicked':
      return `${actor} kicked ${target}`;
    case 'member_banned':
      return `${actor} banned ${target}`;
    case 'member_unbanned':
      return `${actor} unbanned ${target}`;
    case 'role_changed':
      return `${actor} changed ${target}'s role from ${entry.metadata?.old_role ?? '?'} to ${entry.metadata?.new_role ?? '?'}`;
    case 'custom_role_assigned':
      return `${actor} assigned a role to ${target}`;
    case 'custom_role_unassigned':
      return `${actor} removed a role from ${target}`;
    case 'message_deleted':
      return `${actor} deleted a message from ${target}${entry.target_channel_name ? ` in #${entry.target_channel_name}` : ''}`;
    default:
      return `${actor} performed ${entry.action} on ${target}`;
  }
}

/** The audit-log query: the parameters that are set, `before` first; nothing at all gives no "?". */
export function auditLogQuery(params: { before?: string; limit?: number }): string {
  const parts: string[] = [];
  if (params.before !== undefined) parts.push(`before=${encodeURIComponent(params.before)}`);
  if (params.limit !== undefined) parts.push(`limit=${params.limit}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

export interface Usage {
  message_count: number;
  message_cap: number;
  pinned_count: number;
  pin_cap: number;
  unread_backlog_count: number;
  unread_backlog_cap: number;
  attachment_bytes_used: number;
  attachment_quota_bytes: number;
}

const BYTE_UNITS = ['KB', 'MB', 'GB', 'TB'];

export function byteSize(bytes: number): string {
  if (bytes < 1024) return `${Math.trunc(bytes)} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

export function usageColor(used: number, cap: number): string {
  if (cap <= 0) return '#00ff00';
  const ratio = used / cap;
  if (ratio >= 1) return '#ff0000';
  if (ratio >= 0.75) return '#ffaa00';
  return '#00ff00';
}

/** The bar's width in percent; an undefined ratio (no cap) draws an empty bar. */
export function usageWidth(used: number, cap: number): number {
  if (cap <= 0) return 0;
  return Math.min(100, (used / cap) * 100);
}

export interface UsageMeter {
  label: string;
  used: string;
  cap: string;
  color: string;
  width: number;
  note: string;
}

export function usageMeters(usage: Usage): UsageMeter[] {
  const meter = (label: string, used: number, cap: number, show: (n: number) => string, note: string) => ({
    label,
    used: show(used),
    cap: show(cap),
    color: usageColor(used, cap),
    width: usageWidth(used, cap),
    note,
  });
  const plain = (n: number) => String(n);
  return [
    meter(
      'Messages',
      usage.message_count,
      usage.message_cap,
      (n) => n.toLocaleString(),
      'The oldest unpinned, fully-read messages are swept once this is exceeded.',
    ),
    meter('Pinned messages', usage.pinned_count, usage.pin_cap, plain, ''),
    meter(
      'Unread backlog',
      usage.unread_backlog_count,
      usage.unread_backlog_cap,
      plain,
      'Messages still unread by someone, within the retention window. Past this, the oldest are swept regardless.',
    ),
    meter(
      'Attachment storage',
      usage.attachment_bytes_used,
      usage.attachment_quota_bytes,
      byteSize,
      'The oldest unpinned attachment is automatically removed to make room for a new one once this is full.',
    ),
  ];
}
