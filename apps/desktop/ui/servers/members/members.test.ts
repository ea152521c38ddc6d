// The member list's rules and its state unit over a scripted server: presence grouping, the
// profile texts, which dialog controls are offered to whom, and what each action sends and keeps.
import { describe, expect, it, vi } from 'vitest';
import { MemberListState, type MemberListApi } from './memberList.svelte';
import {
  applyPresence,
  groupByPresence,
  joinedDate,
  presenceOf,
  roleLabelText,
  shortUserId,
  trimmedOrNull,
  type MemberRecord,
  type UserProfile,
} from './memberRules';

const member = (id: string, fields: Partial<MemberRecord> = {}): MemberRecord => ({
  id,
  username: id,
  status: 'online',
  role: 'member',
  role_ids: [],
  ...fields,
});

describe('member rules', () => {
  it('groups by presence in table order, skipping empty groups and unknown statuses', () => {
    const list = [
      member('a', { status: 'offline' }),
      member('b', { status: 'busy' }),
      member('c', { status: 'online' }),
      member('d', { status: 'dancing' }),
      member('e', { status: 'busy' }),
    ];
    expect(groupByPresence(list).map((g) => [g.entry.listLabel, g.members.map((m) => m.id)])).toEqual([
      ['Online', ['c']],
      ['Busy', ['b', 'e']],
      ['Offline', ['a']],
    ]);
  });

  it.each([
    ['online', 'Online', '#00ff00', true],
    ['busy', 'Do Not Disturb', '#ff0000', true],
    ['invisible', 'Invisible', '#666666', true],
    ['offline', 'Offline', '#444444', false],
    ['dancing', 'Offline', '#444444', false],
    [undefined, 'Offline', '#444444', false],
  ])('status %j shows on the profile as %j in %s', (status, label, color, glow) => {
    expect(presenceOf(status)).toMatchObject({
      profileLabel: label,
      color,
      glow,
    });
  });

  it.each([
    [{ role: 'moderator' }, 'Moderator'],
    [{ role: 'owner', is_owner: true }, 'Owner'],
    [{ role: 'owner' }, 'Owner'],
    [{ role: 'member', is_site_owner: true }, 'Site owner'],
    [{ role: '' }, ''],
  ])('role label of %j is %j', (fields, label) => {
    expect(roleLabelText(fields)).toBe(label);
  });

  it.each([
    ['0123456789abcdef', '01234567...'],
    ['abc', 'abc...'],
  ])('user id %s is shortened to %s', (id, shown) => {
    expect(shortUserId(id)).toBe(shown);
  });

  it('shows the joining date as an en-US long date', () => {
    expect(joinedDate('2024-03-05T12:00:00.000Z')).toBe('March 5, 2024');
    expect(joinedDate(undefined)).toBe('');
    expect(joinedDate('nonsense')).toBe('');
  });

  it('trims texts and turns blank ones into null', () => {
    expect([trimmedOrNull('  Neo '), trimmedOrNull('   '), trimmedOrNull('')]).toEqual(['Neo', null, null]);
  });

  it('a presence update moves one member and sets is_online', () => {
    const list = applyPresence([member('a'), member('b')], 'b', 'offline');
    expect(list.map((m) => [m.status, m.is_online])).toEqual([
      ['online', undefined],
      ['offline', false],
    ]);
  });
});

function scriptedApi(overrides: Partial<MemberListApi> = {}): MemberListApi {
  return {
    listMembers: vi.fn(async () => [
      member('me', { role: 'admin' }),
      member('mod', { role: 'moderator' }),
      member('bob'),
    ]),
    fetchMyRole: vi.fn(async () => ({
      role: 'admin',
      rank: 3,
      is_owner: false,
    })),
    fetchMyPermissions: vi.fn(async () => []),
    listRoles: vi.fn(async () => []),
    fetchProfile: vi.fn(async (id: string) => ({ id, username: id })),
    setMemberRole: vi.fn(async () => ({})),
    kickMember: vi.fn(async () => ({})),
    banMember: vi.fn(async () => ({})),
    transferOwnership: vi.fn(async () => ({})),
    assignRole: vi.fn(async () => ({})),
    unassignRole: vi.fn(async () => ({})),
    setNickname: vi.fn(async (_s: string, _u: string, _self: boolean, nickname: string | null) => nickname),
    setBetaBadge: vi.fn(async (_u: string, on: boolean) => on),
    ...overrides,
  };
}

async function opened(api: MemberListApi): Promise<MemberListState> {
  const state = new MemberListState(api, 'me');
  state.open('srv');
  await vi.waitFor(() => expect(state.members.length).toBeGreaterThan(0));
  await vi.waitFor(() => expect(state.rank).toBe(3));
  return state;
}

describe('member list state', () => {
  it('an admin manages lower ranks only and is offered Member and Moderator', async () => {
    const state = await opened(scriptedApi());
    expect(state.members.map((m) => state.canManage(m))).toEqual([false, true, true]);
    expect(state.roleChoices.map((c) => c.label)).toEqual(['Member', 'Moderator']);
    expect(state.canTransfer).toBe(false);
  });

  it('shows only the later of two quick profile requests', async () => {
    let releaseFirst: (value: UserProfile) => void = () => {};
    const api = scriptedApi({
      fetchProfile: vi.fn((id: string) =>
        id === 'mod'
          ? new Promise<UserProfile>((resolve) => (releaseFirst = resolve))
          : Promise.resolve({ id, username: id }),
      ),
    });
    const state = await opened(api);
    const first = state.openProfile('mod');
    await state.openProfile('bob');
    releaseFirst({ id: 'mod', username: 'mod' });
    await first;
    expect(state.profiles.profile?.id).toBe('bob');
    expect(api.fetchProfile).toHaveBeenCalledWith('bob', 'srv');
  });

  it('a refused action keeps the dialog open with the server text; a kick removes the row', async () => {
    const api = scriptedApi({
      banMember: vi.fn(async () => Promise.reject(new Error('You cannot ban that member'))),
    });
    const state = await opened(api);
    state.openManage(state.members[2]);
    state.banReason = '  spam  ';
    await state.ban();
    expect(api.banMember).toHaveBeenCalledWith('srv', 'bob', 'spam');
    expect(state.manageTarget?.id).toBe('bob');
    expect(state.manage.error).toBe('You cannot ban that member');
    expect(state.banReason).toBe('  spam  ');
    await state.kick();
    expect(state.manageTarget).toBeNull();
    expect(state.members.map((m) => m.id)).toEqual(['me', 'mod']);
  });

  it('a nickname of spaces clears it', async () => {
    const api = scriptedApi();
    const state = await opened(api);
    state.openNickname(state.members[0]);
    state.nicknameText = '   ';
    await state.saveNickname();
    expect(api.setNickname).toHaveBeenCalledWith('srv', 'me', true, null);
    expect(state.nicknameTarget).toBeNull();
    expect(state.members[0].nickname).toBeNull();
  });

  it('a custom role checkbox updates the member in the list and in the open dialog', async () => {
    const state = await opened(scriptedApi());
    state.openManage(state.members[2]);
    await state.toggleCustomRole('r1', true);
    expect(state.members[2].role_ids).toEqual(['r1']);
    expect(state.manageTarget?.role_ids).toEqual(['r1']);
  });
});
