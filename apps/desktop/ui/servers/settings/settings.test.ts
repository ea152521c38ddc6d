// The settings view's rules and its tab states over scripted calls.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AuditLogTabState, InvitesTabState } from './adminTabs.svelte';
import { ServerSettingsState, type ServerSettingsApi } from './serverSettings.svelte';
import {
  auditLogQuery,
  auditSentence,
  byteSize,
  expiryText,
  inviteSummary,
  usageColor,
  usageWidth,
  visibleTabs,
  type AuditEntry,
} from './settingsRules';

describe('tab visibility', () => {
  it.each([
    [1, [], ['Overview', 'Emojis']],
    [2, [], ['Overview', 'Emojis', 'Invites', 'Bans', 'Audit Log']],
    [1, ['manage_roles'], ['Overview', 'Emojis', 'Roles']],
    [3, ['administrator'], ['Overview', 'Emojis', 'Invites', 'Bans', 'Audit Log', 'Roles', 'Usage']],
    [3, ['view_channel'], ['Overview', 'Emojis', 'Invites', 'Bans', 'Audit Log', 'Usage']],
    [5, [], ['Overview', 'Emojis', 'Invites', 'Bans', 'Audit Log', 'Usage']],
  ])('rank %i with %j shows %j', (rank, permissions, tabs) => {
    expect(visibleTabs(rank, permissions)).toEqual(tabs);
  });
});

describe('invite texts', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  const inHours = (h: number) => new Date(now + h * 3_600_000).toISOString();
  it.each([
    [null, 'never expires'],
    [inHours(0.5), 'expires in under an hour'],
    [inHours(-3), 'expires in under an hour'],
    [inHours(1), 'expires in 1h'],
    [inHours(47.6), 'expires in 48h'],
    [inHours(48), 'expires in 2 days'],
    [inHours(720), 'expires in 30 days'],
  ])('expiry %j reads %j', (expiresAt, text) => {
    expect(expiryText(expiresAt, now)).toBe(text);
  });

  it.each([
    [{ code: 'c', uses: 0, max_uses: null, expires_at: null }, '0 used · never expires'],
    [{ code: 'c', uses: 2, max_uses: 5, expires_at: null, created_by: 'ann' }, '2 / 5 used · never expires · by ann'],
  ])('summary of %j', (invite, text) => {
    expect(inviteSummary(invite, now)).toBe(text);
  });
});

describe('audit log', () => {
  const entry = (fields: Partial<AuditEntry>): AuditEntry => ({
    id: '1',
    action: 'member_kicked',
    actor_username: 'ann',
    target_username: 'bob',
    created_at: '2026-01-01T00:00:00Z',
    ...fields,
  });
  it.each([
    [{}, 'ann kicked bob'],
    [{ action: 'member_banned', actor_username: null }, 'A deleted user banned bob'],
    [{ action: 'member_unbanned', target_username: null }, 'ann unbanned a deleted user'],
    [
      { action: 'role_changed', metadata: { old_role: 'member', new_role: 'admin' } },
      "ann changed bob's role from member to admin",
    ],
    [{ action: 'role_changed', metadata: {} }, "ann changed bob's role from ? to ?"],
    [{ action: 'custom_role_assigned' }, 'ann assigned a role to bob'],
    [{ action: 'custom_role_unassigned' }, 'ann removed a role from bob'],
    [{ action: 'message_deleted', target_channel_name: 'general' }, 'ann deleted a message from bob in #general'],
    [{ action: 'message_deleted' }, 'ann deleted a message from bob'],
    [{ action: 'ownership_transferred' }, 'ann performed ownership_transferred on bob'],
  ])('%j reads %j', (fields, sentence) => {
    expect(auditSentence(entry(fields))).toBe(sentence);
  });

  it.each([
    [{}, ''],
    [{ limit: 50 }, '?limit=50'],
    [{ before: 'a b', limit: 50 }, '?before=a%20b&limit=50'],
    [{ before: 'x' }, '?before=x'],
  ])('query of %j is %j', (params, query) => {
    expect(auditLogQuery(params)).toBe(query);
  });

  it('offers more after a full page and stops after an empty one', async () => {
    const full = Array.from({ length: 50 }, (_, i) => ({ id: `e${i}`, action: 'x', created_at: '' }));
    const readAuditLog = vi.fn().mockResolvedValueOnce(full).mockResolvedValueOnce([]);
    const line = { error: '' };
    const tab = new AuditLogTabState({ readAuditLog }, 'srv', line);
    await tab.load();
    expect(tab.moreAvailable).toBe(true);
    await tab.loadMore();
    expect(readAuditLog).toHaveBeenLastCalledWith(
      'srv',
      { before: 'e49', limit: 50 },
      'Failed to load more of the audit log',
    );
    expect([tab.moreAvailable, tab.entries.length]).toEqual([false, 50]);
  });
});

describe('usage meters', () => {
  it.each([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1_048_576, '1.0 MB'],
    [5 * 1024 ** 5, '5120.0 TB'],
  ])('%i bytes print as %s', (bytes, text) => {
    expect(byteSize(bytes)).toBe(text);
  });

  it.each([
    [74, 100, '#00ff00', 74],
    [75, 100, '#ffaa00', 75],
    [100, 100, '#ff0000', 100],
    [250, 100, '#ff0000', 100],
    [5, 0, '#00ff00', 0],
  ])('%i of %i is %s at %i%%', (used, cap, color, width) => {
    expect([usageColor(used, cap), usageWidth(used, cap)]).toEqual([color, width]);
  });
});

describe('invites tab', () => {
  afterEach(() => vi.useRealTimers());

  it('a new invite goes first and reads as copied for two seconds', async () => {
    vi.useFakeTimers();
    const api = {
      listInvites: vi.fn(async () => [{ code: 'old' }]),
      createInvite: vi.fn(async () => ({ code: 'new' })),
      revokeInvite: vi.fn(async () => ({})),
      writeClipboard: vi.fn(async () => undefined),
    };
    const tab = new InvitesTabState(api, 'srv', { error: '' });
    await tab.load();
    await tab.create();
    expect(api.createInvite).toHaveBeenCalledWith('srv', 24, null);
    expect(api.writeClipboard).toHaveBeenCalledWith('new');
    expect([tab.invites.map((i) => i.code), tab.lastCopied]).toEqual([['new', 'old'], 'new']);
    vi.advanceTimersByTime(1999);
    expect(tab.lastCopied).toBe('new');
    vi.advanceTimersByTime(1);
    expect(tab.lastCopied).toBeNull();
  });
});

function settingsApi(overrides: Partial<ServerSettingsApi> = {}): ServerSettingsApi {
  return {
    fetchMyRole: vi.fn(async () => ({ rank: 4, is_owner: true })),
    fetchMyPermissions: vi.fn(async () => ['administrator']),
    getServer: vi.fn(async () => ({ id: 'srv', name: 'Lantern', description: null })),
    saveServer: vi.fn(async () => ({})),
    deleteServer: vi.fn(async () => ({})),
    leaveServer: vi.fn(async () => ({})),
    alert: vi.fn(),
    announceRemoval: vi.fn(),
    ...overrides,
  };
}

describe('overview', () => {
  it('deleting needs the exact name and a password, then announces the removal', async () => {
    const api = settingsApi();
    const view = new ServerSettingsState(api, 'srv');
    await view.open();
    expect([view.canLeave, view.canDelete, view.description]).toEqual([false, true, '']);
    view.deletePassword = 'pw';
    for (const typed of ['lantern', 'Lantern ', '']) {
      view.deleteName = typed;
      expect(view.deleteReady).toBe(false);
    }
    view.deleteName = 'Lantern';
    expect(await view.deleteServer()).toBe(true);
    expect(api.deleteServer).toHaveBeenCalledWith('srv', 'pw');
    expect(api.announceRemoval).toHaveBeenCalledWith({ server_id: 'srv', server_name: 'Lantern', reason: 'deleted' });
  });

  it('a failed role call leaves a member who may only leave; a refused leave shows its text', async () => {
    const api = settingsApi({
      fetchMyRole: vi.fn(async () => Promise.reject(new Error('x'))),
      fetchMyPermissions: vi.fn(async () => Promise.reject(new Error('x'))),
      leaveServer: vi.fn(async () => Promise.reject(new Error('Nope'))),
    });
    const view = new ServerSettingsState(api, 'srv');
    await view.open();
    expect([view.tabs, view.canEdit, view.canLeave, view.canDelete]).toEqual([
      ['Overview', 'Emojis'],
      false,
      true,
      false,
    ]);
    view.leaveConfirming = true;
    expect(await view.leave()).toBe(false);
    expect([view.leaveConfirming, view.error]).toEqual([false, 'Nope']);
  });
});
