// Role ordering and overwrite rules, and the roles tab and overwrite editor over scripted calls.
import { describe, expect, it, vi } from 'vitest';
import { permissionCatalog } from '../permissions';
import { PermissionEditorState, type PermissionEditorApi } from './permissionEditor.svelte';
import {
  canMoveDown,
  canMoveUp,
  moveTarget,
  nextOverwriteState,
  overwriteCellHint,
  overwriteState,
  withOverwriteState,
  type RoleRecord,
} from './roleRules';
import { RolesTabState, type RolesTabApi } from './rolesTab.svelte';

describe('overwrite state of a permission in a row', () => {
  it.each([
    [{ allow: ['send_messages'], deny: [] }, 'allow'],
    [{ allow: [], deny: ['send_messages'] }, 'deny'],
    [{ allow: ['send_messages'], deny: ['send_messages'] }, 'allow'],
    [{ allow: ['view_channel'], deny: ['attach_files'] }, 'inherit'],
  ])('%j reads as %s', (row, state) => {
    expect(overwriteState(row, 'send_messages')).toBe(state);
  });

  it.each([
    ['inherit', true, 'allow'],
    ['inherit', false, 'deny'],
    ['allow', true, 'deny'],
    ['allow', false, 'deny'],
    ['deny', true, 'inherit'],
    ['deny', false, 'inherit'],
  ] as const)('a click on %s (holding it: %s) gives %s', (state, holds, next) => {
    expect(nextOverwriteState(state, holds)).toBe(next);
  });

  it('moves the permission out of both lists into the new one', () => {
    const row = { allow: ['send_messages', 'view_channel'], deny: ['send_messages'] };
    expect(withOverwriteState(row, 'send_messages', 'deny')).toEqual({
      allow: ['view_channel'],
      deny: ['send_messages'],
    });
    expect(withOverwriteState(row, 'send_messages', 'inherit')).toEqual({ allow: ['view_channel'], deny: [] });
  });

  it('dims cells one cannot allow unless they already allow', () => {
    const entry = permissionCatalog.find((e) => e.name === 'manage_messages')!;
    expect(overwriteCellHint(entry, 'inherit', ['view_channel'])).toEqual({
      limited: true,
      tooltip:
        "Delete, pin, lock or hide others' messages -- you don't hold this permission yourself, so you can only deny it here, not allow it",
    });
    expect(overwriteCellHint(entry, 'allow', []).limited).toBe(false);
    expect(overwriteCellHint(entry, 'deny', ['administrator']).limited).toBe(false);
  });
});

const roles: RoleRecord[] = [
  { id: 'top', name: 'Top', position: 3 },
  { id: 'mid', name: 'Mid', position: 2 },
  { id: 'low', name: 'Low', position: 1 },
  { id: 'everyone', name: '@everyone', position: 0, is_default: true },
];

describe('role moves', () => {
  it.each([
    [0, [false, true]],
    [1, [true, true]],
    [2, [true, false]],
    [3, [false, false]],
  ])('row %i can move up/down: %j', (index, [up, down]) => {
    expect([canMoveUp(roles, index), canMoveDown(roles, index)]).toEqual([up, down]);
  });

  it('never swaps with the default role or past the ends', () => {
    expect(moveTarget(roles, 2, 1)).toBeNull();
    expect(moveTarget(roles, 3, -1)).toBeNull();
    expect(moveTarget(roles, 0, -1)).toBeNull();
    expect(moveTarget(roles, 1, -1)?.id).toBe('top');
  });
});

function rolesApi(overrides: Partial<RolesTabApi> = {}): RolesTabApi {
  return {
    listRoles: vi.fn(async () => roles),
    createRole: vi.fn(async () => ({})),
    updateRole: vi.fn(async () => ({})),
    deleteRole: vi.fn(async () => ({})),
    confirm: vi.fn(() => true),
    ...overrides,
  };
}

describe('roles tab', () => {
  it('a move sends both new positions at once, then reloads', async () => {
    const api = rolesApi();
    const tab = new RolesTabState(api, 'srv');
    await tab.load();
    await tab.move(1, -1);
    expect(api.updateRole).toHaveBeenCalledWith('srv', 'mid', { position: 3 });
    expect(api.updateRole).toHaveBeenCalledWith('srv', 'top', { position: 2 });
    expect(api.listRoles).toHaveBeenCalledTimes(2);
  });

  it('a failed half of a move shows its text and does not reload', async () => {
    const api = rolesApi({
      updateRole: vi.fn(async (_s: string, id: string) => (id === 'top' ? Promise.reject(new Error('Nope')) : {})),
    });
    const tab = new RolesTabState(api, 'srv');
    await tab.load();
    await tab.move(1, -1);
    expect(tab.error).toBe('Nope');
    expect(api.listRoles).toHaveBeenCalledTimes(1);
  });

  it('editing keeps permissions the editor cannot see', async () => {
    const api = rolesApi();
    const tab = new RolesTabState(api, 'srv');
    tab.ownPermissions = ['send_messages'];
    tab.openEdit({ id: 'r', name: 'Mods', color: '', position: 2, permissions: ['manage_messages', 'send_messages'] });
    expect(tab.color).toBe('#99aab5');
    expect(tab.grantable.map((e) => e.name)).toEqual(['send_messages']);
    tab.toggle('send_messages');
    tab.name = '  Moderators ';
    await tab.submit();
    expect(api.updateRole).toHaveBeenCalledWith('srv', 'r', {
      name: 'Moderators',
      color: '#99aab5',
      permissions: ['manage_messages'],
    });
    expect(tab.formOpen).toBe(false);
  });

  it('deleting asks first and sends nothing when declined', async () => {
    const api = rolesApi({ confirm: vi.fn(() => false) });
    const tab = new RolesTabState(api, 'srv');
    await tab.remove(roles[1]);
    expect(api.confirm).toHaveBeenCalledWith('Delete the "Mid" role? Members who have it will lose its permissions.');
    expect(api.deleteRole).not.toHaveBeenCalled();
  });
});

function editorApi(overrides: Partial<PermissionEditorApi> = {}): PermissionEditorApi {
  return {
    listOverwrites: vi.fn(async () => ({
      roles: [{ role_id: 'everyone', allow: ['send_messages'], deny: ['send_messages'] }],
      members: [],
    })),
    listRoles: vi.fn(async () => roles),
    fetchMyPermissions: vi.fn(async () => ['view_channel', 'send_messages']),
    listMembers: vi.fn(async () => [{ id: 'u1', username: 'bob' }]),
    setOverwrite: vi.fn(async () => ({})),
    removeOverwrite: vi.fn(async () => ({})),
    ...overrides,
  };
}

describe('channel permission editor', () => {
  it('a permission in both lists is allowed; a click sends it denied with the whole row', async () => {
    const api = editorApi();
    const editor = new PermissionEditorState(api, 'ch', 'srv');
    await editor.load();
    expect(editor.addableRoles.map((r) => r.id)).toEqual(['top', 'mid', 'low']);
    await editor.cycle(editor.roleRows[0], 'send_messages');
    expect(api.setOverwrite).toHaveBeenCalledWith('ch', 'role', 'everyone', { allow: [], deny: ['send_messages'] });
    expect(editor.roleRows[0]).toMatchObject({ allow: [], deny: ['send_messages'] });
  });

  it('without the permission an inherit cell goes to deny, and back to inherit', async () => {
    const api = editorApi();
    const editor = new PermissionEditorState(api, 'ch', 'srv');
    await editor.load();
    editor.addRow('member', 'u1');
    expect(editor.memberName('u1')).toBe('bob');
    await editor.cycle(editor.memberRows[0], 'manage_messages');
    expect(editor.memberRows[0].deny).toEqual(['manage_messages']);
    await editor.cycle(editor.memberRows[0], 'manage_messages');
    expect(editor.memberRows[0]).toMatchObject({ allow: [], deny: [] });
  });

  it('a refused change or removal leaves the row as it was and shows the text', async () => {
    const api = editorApi({
      setOverwrite: vi.fn(async () => Promise.reject(new Error('You need the Manage Roles permission to do that'))),
      removeOverwrite: vi.fn(async () => Promise.reject(new Error(''))),
    });
    const editor = new PermissionEditorState(api, 'ch', 'srv');
    await editor.load();
    editor.addRow('role', 'low');
    await editor.cycle(editor.roleRows[1], 'view_channel');
    expect(editor.error).toBe('You need the Manage Roles permission to do that');
    expect(editor.roleRows[1]).toMatchObject({ allow: [], deny: [] });
    await editor.remove(editor.roleRows[1]);
    expect(api.removeOverwrite).toHaveBeenCalledWith('ch', 'role', 'low');
    expect(editor.error).toBe('Failed to remove overwrite');
    expect(editor.roleRows).toHaveLength(2);
    expect(editor.busy.size).toBe(0);
  });

  it('any failed load shows its text', async () => {
    const editor = new PermissionEditorState(
      editorApi({ listRoles: vi.fn(async () => Promise.reject(new Error(''))) }),
      'ch',
      'srv',
    );
    await editor.load();
    expect([editor.error, editor.loading]).toEqual(['Failed to load channel permissions', false]);
  });
});
