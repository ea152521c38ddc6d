import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonResponse, tokenExpiringIn } from '../core/testing/tokens';
import {
  assignableBaseRoles,
  assignableCustomRoles,
  canAdminister,
  canDeleteServer,
  canEditChannelPermissions,
  canLeaveServer,
  canManageMember,
  canManageRoles,
  canModerate,
  canModerateMessages,
  fetchMyPermissions,
  fetchMyRole,
  grantablePermissions,
  holdsPermission,
  memberRank,
  memberRoleLabel,
  permissionCatalog,
  standingOf,
  type MemberStanding,
} from './permissions';

describe('permission lists', () => {
  it('has fourteen entries in order, administrator last', () => {
    expect(permissionCatalog).toHaveLength(14);
    expect(permissionCatalog[0].name).toBe('view_channel');
    expect(permissionCatalog[13]).toEqual({
      name: 'administrator',
      label: 'Administrator',
      description: 'Bypasses every permission check and overwrite',
    });
  });

  it('administrator alone holds everything', () => {
    const admin = ['administrator'];
    expect(permissionCatalog.every((p) => holdsPermission(admin, p.name))).toBe(true);
    expect(grantablePermissions(admin)).toEqual([...permissionCatalog]);
    expect(canManageRoles(admin)).toBe(true);
    expect(canEditChannelPermissions(admin)).toBe(true);
  });

  it('an empty list grants nothing and hides the role and channel-permission tools', () => {
    expect(grantablePermissions([])).toEqual([]);
    expect(canManageRoles([])).toBe(false);
    expect(canEditChannelPermissions([])).toBe(false);
  });

  it('grantable permissions keep catalogue order whatever the list order', () => {
    expect(grantablePermissions(['add_reactions', 'view_channel', 'bogus']).map((p) => p.name)).toEqual([
      'view_channel',
      'add_reactions',
    ]);
  });

  it.each([
    [['manage_roles'], true, true],
    [['manage_channels'], false, true],
    [['manage_messages', 'kick_members'], false, false],
  ])('%j: manage roles %s, edit channel permissions %s', (list, roles, channelPermissions) => {
    expect(canManageRoles(list)).toBe(roles);
    expect(canEditChannelPermissions(list)).toBe(channelPermissions);
  });
});

describe('rank ladder', () => {
  it.each<[MemberStanding, number, string]>([
    [{ role: 'member', is_site_owner: true }, 5, 'Site owner'],
    [{ role: 'owner', is_owner: true }, 4, 'Owner'],
    [{ role: 'owner', is_owner: false }, 4, 'owner'],
    [{ role: 'member', is_owner: true }, 4, 'Owner'],
    [{ role: 'admin' }, 3, 'admin'],
    [{ role: 'moderator' }, 2, 'moderator'],
    [{ role: 'member' }, 1, 'member'],
    [{ role: 'something else' }, 1, 'something else'],
  ])('%j ranks %i, labelled %j', (member, rank, label) => {
    expect(memberRank(member)).toBe(rank);
    expect(memberRoleLabel(member)).toBe(label);
  });

  it('a failed role call leaves a plain member who may still leave the server', () => {
    const { rank, isOwner, role } = standingOf({});
    expect([rank, isOwner, role]).toEqual([1, false, null]);
    expect(canModerate(rank)).toBe(false);
    expect(canAdminister(rank)).toBe(false);
    expect(canDeleteServer(isOwner, rank)).toBe(false);
    expect(canLeaveServer(isOwner)).toBe(true);
  });

  it.each([
    [1, false, false, false, false],
    [2, false, true, false, false],
    [3, false, true, true, false],
    [4, true, true, true, true],
    [5, false, true, true, true],
  ])('rank %i (owner %s): moderate %s, administer %s, delete server %s', (rank, owner, moderate, administer, del) => {
    expect(canModerate(rank)).toBe(moderate);
    expect(canAdminister(rank)).toBe(administer);
    expect(canDeleteServer(owner, rank)).toBe(del);
    expect(canLeaveServer(owner)).toBe(!owner);
  });

  it('acts only on strictly lower ranks, never on oneself, and never on the site owner', () => {
    const me = 'u-me';
    expect(canManageMember(3, { user_id: 'u2', role: 'moderator' }, me)).toBe(true);
    expect(canManageMember(3, { user_id: 'u2', role: 'admin' }, me)).toBe(false);
    expect(canManageMember(2, { user_id: 'u2', role: 'moderator' }, me)).toBe(false);
    expect(canManageMember(1, { user_id: 'u2', role: 'member' }, me)).toBe(false);
    expect(canManageMember(5, { user_id: me, role: 'member' }, me)).toBe(false);
    expect(canManageMember(5, { user_id: 'u3', role: 'member', is_site_owner: true }, me)).toBe(false);
    expect(canManageMember(5, { user_id: 'u4', role: 'owner', is_owner: true }, me)).toBe(true);
  });

  it.each([
    [1, []],
    [2, ['member']],
    [3, ['member', 'moderator']],
    [4, ['member', 'moderator', 'admin']],
    [5, ['member', 'moderator', 'admin']],
  ])('rank %i may assign built-in roles %j', (rank, values) => {
    expect(assignableBaseRoles(rank).map((r) => r.value)).toEqual(values);
  });

  it.each(['owner', 'admin', 'moderator'])('%s may moderate messages', (role) => {
    expect(canModerateMessages(role)).toBe(true);
  });
  it.each(['member', '', null, undefined])('%j may not moderate messages', (role) => {
    expect(canModerateMessages(role)).toBe(false);
  });
});

describe('assignable custom roles', () => {
  const roles = [
    { id: 'everyone', position: 0, is_default: true },
    { id: 'helper', position: 1 },
    { id: 'trusted', position: 2 },
    { id: 'lead', position: 3 },
  ];
  const ids = (list: { id: string }[]) => list.map((r) => r.id);

  it.each([
    ['no custom role held, any permissions', [], false, 3, []],
    ['holding the position-3 role', ['lead'], false, 1, ['helper', 'trusted']],
    ['holding position 1 and 2', ['helper', 'trusted'], false, 2, ['helper']],
    ['server owner', [], true, 4, ['helper', 'trusted', 'lead']],
    ['site owner', [], false, 5, ['helper', 'trusted', 'lead']],
  ])('%s', (_case, own, isOwner, rank, expected) => {
    expect(ids(assignableCustomRoles(roles, own, isOwner, rank))).toEqual(expected);
  });
});

describe('own standing requests', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('token', tokenExpiringIn(900));
  });
  afterEach(() => vi.unstubAllGlobals());

  it('reads the permission list, and fails with the server text or the fallback', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => jsonResponse(200, { permissions: ['view_channel', 'manage_roles'] })),
    );
    await expect(fetchMyPermissions('s1')).resolves.toEqual(['view_channel', 'manage_roles']);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => jsonResponse(403, { error: 'Not a member' })),
    );
    await expect(fetchMyPermissions('s1')).rejects.toThrow('Not a member');
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => jsonResponse(500)),
    );
    await expect(fetchMyPermissions('s1')).rejects.toThrow('Failed to load permissions');
  });

  it.each([
    ['a refusal', async () => jsonResponse(404, { error: 'Unknown server' })],
    ['a network failure', async () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('a role call ending in %s counts as a plain member', async (_case, answer) => {
    vi.stubGlobal('fetch', vi.fn(answer));
    expect(standingOf(await fetchMyRole('s1'))).toEqual({ rank: 1, isOwner: false, role: null });
  });

  it('reads rank, owner flag and role from the role answer', async () => {
    const fetchMock = vi.fn(async (_url: string) => jsonResponse(200, { role: 'owner', rank: 4, is_owner: true }));
    vi.stubGlobal('fetch', fetchMock);
    expect(standingOf(await fetchMyRole('s1'))).toEqual({ rank: 4, isOwner: true, role: 'owner' });
    expect(fetchMock.mock.calls[0][0]).toBe('http://localhost:3001/api/v1/servers/s1/role');
  });
});
