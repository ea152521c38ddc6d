// The REST calls of the member list, the profile card and the member dialogs.
import { apiCall, apiList, apiUrl } from '../request';
import type { MemberRecord, UserProfile } from './memberRules';

export const listMembers = (serverId: string) =>
  apiList<MemberRecord>(apiUrl(['servers', serverId, 'members']), 'Failed to load members');

export const fetchProfile = (userId: string, serverId: string | null) =>
  apiCall<UserProfile>(
    'GET',
    apiUrl(['users', userId], serverId ? `?server_id=${encodeURIComponent(serverId)}` : ''),
    'Failed to fetch user profile',
  );

const SOMETHING_WENT_WRONG = 'Something went wrong';

export const setMemberRole = (serverId: string, userId: string, role: string) =>
  apiCall<unknown>('PATCH', apiUrl(['servers', serverId, 'members', userId, 'role']), SOMETHING_WENT_WRONG, { role });

export const kickMember = (serverId: string, userId: string) =>
  apiCall<unknown>('DELETE', apiUrl(['servers', serverId, 'members', userId]), SOMETHING_WENT_WRONG);

export const banMember = (serverId: string, userId: string, reason: string | null) =>
  apiCall<unknown>('POST', apiUrl(['servers', serverId, 'bans']), SOMETHING_WENT_WRONG, { user_id: userId, reason });

export const transferOwnership = (serverId: string, userId: string, currentPassword: string) =>
  apiCall<unknown>('POST', apiUrl(['servers', serverId, 'transfer']), SOMETHING_WENT_WRONG, {
    user_id: userId,
    current_password: currentPassword,
  });

const NICKNAME_FALLBACK = 'Failed to update nickname';

/** Sets one's own nickname, or another member's; answers the stored nickname (null when cleared). */
export async function setNickname(
  serverId: string,
  userId: string,
  self: boolean,
  nickname: string | null,
): Promise<string | null> {
  const address = self
    ? apiUrl(['servers', serverId, 'nickname'])
    : apiUrl(['servers', serverId, 'members', userId, 'nickname']);
  const answer = await apiCall<{ nickname?: string | null } | null>('PATCH', address, NICKNAME_FALLBACK, { nickname });
  return answer?.nickname ?? null;
}

export async function setBetaBadge(userId: string, hasBetaBadge: boolean): Promise<boolean> {
  const answer = await apiCall<{ has_beta_badge?: boolean } | null>(
    'PATCH',
    apiUrl(['admin', 'beta-badge']),
    'Failed to update the Beta badge',
    { user_id: userId, has_beta_badge: hasBetaBadge },
  );
  return answer?.has_beta_badge === true;
}
