// Three people run a server through the reference server, each in their own Chromium context:
// the owner (who also runs the site), carol (made admin) and dave (a member). The member list,
// profiles, nicknames and the manage dialog; roles and a private channel; every settings tab;
// and finally ownership moves and the server is deleted.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchChromium } from '../support/chromium';
import { tinyPng } from '../chat/files';
import { startReferenceServer, type ReferenceServer } from '../support/referenceServer';
import { startUiServer, type UiServer } from '../support/uiServer';
import {
  api,
  button,
  channelButton,
  messageRow,
  newPerson,
  openChannel,
  openDevice,
  say,
  type Device,
  type Person,
} from '../chat/people';

let server: ReferenceServer;
let ui: UiServer;
let browser: Browser;
let owner: Device;
let carol: Device;
let dave: Device;
let serverId = '';
let inviteCode = '';
const serverName = 'Lantern Club';

async function join(person: Person): Promise<void> {
  await api(server.origin, person.token, 'POST', `/invites/${inviteCode}`);
}

beforeAll(async () => {
  [server, ui, browser] = await Promise.all([startReferenceServer(), startUiServer(), launchChromium()]);
  // The first account runs the site; the order fixes who outranks whom.
  const o = await newPerson(server.origin, 'owner');
  const c = await newPerson(server.origin, 'carol');
  const d = await newPerson(server.origin, 'dave');
  serverId = (await api<{ id: string }>(server.origin, o.token, 'POST', '/servers', { name: serverName })).id;
  await api(server.origin, o.token, 'POST', `/servers/${serverId}/channels`, { name: 'general' });
  inviteCode = (await api<{ code: string }>(server.origin, o.token, 'POST', `/servers/${serverId}/invites`, {})).code;
  await Promise.all([join(c), join(d)]);
  [owner, carol, dave] = await Promise.all(
    [o, c, d].map((person) => openDevice(browser, ui.origin, server.origin, person)),
  );
  await owner.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ui.origin });
});

afterAll(async () => {
  for (const device of [owner, carol, dave]) expect(device?.problems.list ?? []).toEqual([]);
  await browser?.close();
  await Promise.all([server?.stop(), ui?.stop()]);
});

const roster = (page: Page) => page.getByRole('region', { name: 'Member list' });
const memberRow = (page: Page, username: string) =>
  roster(page).getByRole('button', { name: `View ${username}'s profile` });
const dialog = (page: Page) => page.getByRole('dialog');

async function showMembers(page: Page): Promise<void> {
  await openChannel(page, 'general');
  await button(page, 'Members').click();
  await roster(page).getByRole('heading', { name: '> Members — 3' }).waitFor();
}

async function manage(page: Page, username: string): Promise<Locator> {
  await memberRow(page, username).hover();
  await button(page, `Manage ${username}`).click();
  await dialog(page)
    .getByRole('heading', { name: `> ${username}` })
    .waitFor();
  return dialog(page);
}

async function openSettings(page: Page, tab: string): Promise<Locator> {
  if (!(await dialog(page).getByRole('heading', { name: '> Server Settings' }).isVisible())) {
    await button(page, 'Server Settings').click();
  }
  await page.getByRole('tab', { name: tab, exact: true }).click();
  return dialog(page);
}

async function closeSettings(page: Page): Promise<void> {
  await button(page, 'Close settings').click();
  await dialog(page).waitFor({ state: 'detached' });
}

async function rejoin(device: Device): Promise<void> {
  await join(device.person);
  await device.page.reload();
  await showMembers(device.page);
}

describe('members, nicknames and profiles', () => {
  it('lists members by presence, live, and offers Manage only over lower ranks', async () => {
    await Promise.all([showMembers(owner.page), showMembers(carol.page), showMembers(dave.page)]);
    await roster(owner.page).getByRole('heading', { name: '>Online — 3' }).waitFor();

    // The owner makes carol an admin; carol's own list follows.
    const box = await manage(owner.page, carol.person.username);
    const choices = await box.getByLabel('Role', { exact: true }).locator('option').allTextContents();
    expect(choices).toEqual(['Member', 'Moderator', 'Admin']);
    await expect.poll(() => button(owner.page, 'Save role').isDisabled()).toBe(true);
    await box.getByLabel('Role', { exact: true }).selectOption('admin');
    await button(owner.page, 'Save role').click();
    await box.waitFor({ state: 'detached' });
    await memberRow(carol.page, carol.person.username).getByText('Admin', { exact: true }).waitFor();

    // An admin chooses between Member and Moderator, and never manages the owner.
    await carol.page.reload();
    await showMembers(carol.page);
    const carolBox = await manage(carol.page, dave.person.username);
    expect(await carolBox.getByLabel('Role', { exact: true }).locator('option').allTextContents()).toEqual([
      'Member',
      'Moderator',
    ]);
    await carolBox.getByRole('button', { name: 'Set nickname' }).waitFor();
    await button(carol.page, 'Close').click();
    await memberRow(carol.page, owner.person.username).hover();
    expect(await button(carol.page, `Manage ${owner.person.username}`).count()).toBe(0);

    // A member manages nobody.
    await memberRow(dave.page, carol.person.username).hover();
    expect(await dave.page.getByRole('button', { name: /^Manage / }).count()).toBe(0);

    // Presence: dave's last socket closes, then he comes back.
    await dave.page.goto('about:blank');
    await roster(owner.page).getByRole('heading', { name: '>Offline — 1' }).waitFor();
    await dave.page.goto(ui.origin);
    await showMembers(dave.page);
    await roster(owner.page).getByRole('heading', { name: '>Online — 3' }).waitFor();
  });

  it('sets and clears a nickname, seen by others at once', async () => {
    await memberRow(dave.page, dave.person.username).hover();
    await button(dave.page, 'Set your nickname in this server').click();
    await dialog(dave.page).getByRole('heading', { name: '> Your nickname here' }).waitFor();
    await dialog(dave.page)
      .getByText(
        'Shown in this server instead of your username -- channel messages, the member list, and your profile here. Leave it blank to just use your username.',
      )
      .waitFor();
    await dave.page.getByLabel('Nickname', { exact: true }).fill('  Dee ');
    await dave.page.getByLabel('Nickname', { exact: true }).press('Enter');
    await memberRow(owner.page, dave.person.username).getByText('Dee', { exact: true }).waitFor();

    // An admin clears it again: spaces send nothing.
    const box = await manage(carol.page, dave.person.username);
    await box.getByText('(currently "Dee")').waitFor();
    await box.getByRole('button', { name: 'Set nickname' }).click();
    await dialog(carol.page)
      .getByRole('heading', { name: `> ${dave.person.username}'s nickname` })
      .waitFor();
    await carol.page.getByLabel('Nickname', { exact: true }).fill('   ');
    await button(carol.page, 'Save').click();
    await memberRow(owner.page, dave.person.username).getByText(dave.person.username, { exact: true }).waitFor();
  });

  it('shows a profile card, and the site owner grants the Beta badge', async () => {
    const { page } = owner;
    await memberRow(page, dave.person.username).click();
    const card = dialog(page);
    await card.getByRole('heading', { name: '> User Profile' }).waitFor();
    await card.getByText(dave.person.username, { exact: true }).waitFor();
    await card.getByText(`${dave.person.id.slice(0, 8)}...`).waitFor();
    const joined = await card.locator('dt:text-is("Joined") + dd').textContent();
    expect(joined).toMatch(/^[A-Z][a-z]+ \d{1,2}, \d{4}$/);
    await card.getByText('Online', { exact: true }).waitFor();
    await button(page, 'Grant Beta badge').click();
    await button(page, 'Revoke Beta badge').waitFor();
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    await memberRow(page, dave.person.username)
      .getByRole('img', { name: 'Beta' })
      .or(memberRow(page, dave.person.username).getByTitle('Beta'))
      .first()
      .waitFor();

    // Keyboard: the row opens the profile with Enter.
    await memberRow(page, carol.person.username).focus();
    await page.keyboard.press('Enter');
    await card.getByText(carol.person.username, { exact: true }).first().waitFor();
    await button(page, 'Close profile').click();

    // A message author's name opens the same card.
    await say(dave.page, 'evening all');
    await messageRow(page, 'evening all').getByRole('button', { name: dave.person.username, exact: true }).click();
    await card.getByText(`${dave.person.id.slice(0, 8)}...`).waitFor();
    await button(page, 'Close profile').click();
    await card.waitFor({ state: 'detached' });
  });

  it('kicks and bans with a reason; refusals stay under the form with the input kept', async () => {
    let box = await manage(carol.page, dave.person.username);
    await box.getByRole('button', { name: 'Kick' }).click();
    await box
      .getByText(`${dave.person.username} will be removed from the server. They can rejoin with an invite.`)
      .waitFor();
    await box.getByRole('button', { name: 'Kick' }).click();
    await box.waitFor({ state: 'detached' });
    await dave.page.getByText(`> You were removed from ${serverName}.`).waitFor();
    await roster(owner.page).getByRole('heading', { name: '> Members — 2' }).waitFor();
    await rejoin(dave);

    box = await manage(carol.page, dave.person.username);
    await box.getByRole('button', { name: 'Ban' }).click();
    await box
      .getByText(`${dave.person.username} will be removed and can't rejoin until the ban is lifted in Server Settings.`)
      .waitFor();
    await box.getByLabel('Reason (optional)').fill('  spam  ');
    await box.getByRole('button', { name: 'Ban' }).click();
    await dave.page.getByText(`> You were banned from ${serverName}.`).waitFor();

    // The owner's transfer with a wrong password: the server's text under the form, the password kept.
    box = await manage(owner.page, carol.person.username);
    await box.getByRole('button', { name: `Transfer ownership to ${carol.person.username}` }).click();
    await box
      .getByText(
        `${carol.person.username} will become the owner of this server. You'll stay on as an admin and can't undo this yourself.`,
      )
      .waitFor();
    expect(await box.getByRole('button', { name: 'Transfer' }).isDisabled()).toBe(true);
    await box.getByLabel('Your password').fill('not-the-password');
    await box.getByRole('button', { name: 'Transfer' }).click();
    await box.getByText('> Current password is incorrect').waitFor();
    expect(await box.getByLabel('Your password').inputValue()).toBe('not-the-password');
    await button(owner.page, 'Back').click();
    await button(owner.page, 'Close').click();
  });
});

describe('server settings', () => {
  it('shows tabs by rank: a member gets Overview and Emojis, read-only, and may leave', async () => {
    await api(server.origin, owner.person.token, 'DELETE', `/servers/${serverId}/bans/${dave.person.id}`);
    await rejoin(dave);
    const box = await openSettings(dave.page, 'Overview');
    expect(await box.getByRole('tab').allTextContents()).toEqual(['Overview', 'Emojis']);
    await box.getByText('> Only admins can change these settings.').waitFor();
    expect(await box.getByLabel('Server Name').isDisabled()).toBe(true);
    await box.getByRole('button', { name: 'Leave server' }).click();
    await box.getByText(`> Leave ${serverName}? You'll need a new invite to come back.`).waitFor();
    await box.getByRole('button', { name: 'Cancel' }).click();
    expect(await box.getByRole('button', { name: 'Delete server' }).count()).toBe(0);
    await closeSettings(dave.page);

    const ownerBox = await openSettings(owner.page, 'Overview');
    expect(await ownerBox.getByRole('tab').allTextContents()).toEqual([
      'Overview',
      'Emojis',
      'Invites',
      'Bans',
      'Audit Log',
      'Roles',
      'Usage',
    ]);
    expect(await ownerBox.getByRole('button', { name: 'Leave server' }).count()).toBe(0);
    await ownerBox.getByLabel('Description').fill('A quiet place');
    await ownerBox.getByRole('button', { name: 'Save Changes' }).click();
    await ownerBox.waitFor({ state: 'detached' });
    expect(
      (await api<{ description: string }>(server.origin, owner.person.token, 'GET', `/servers/${serverId}`))
        .description,
    ).toBe('A quiet place');
  });

  it('creates an invite, copies it, shows Copied for two seconds, and revokes it', async () => {
    const box = await openSettings(owner.page, 'Invites');
    await box.getByLabel('Expires').selectOption({ label: 'Never' });
    await box.getByLabel('Max uses').selectOption({ label: '5 uses' });
    await box.getByRole('button', { name: 'Create invite' }).click();
    const row = box.locator('li').first();
    await row.getByRole('button', { name: 'Copied' }).waitFor();
    const code = (await row.locator('code').textContent()) ?? '';
    expect(await owner.page.evaluate(() => navigator.clipboard.readText())).toBe(code);
    await row.getByText(`0 / 5 used · never expires · by ${owner.person.username}`).waitFor();
    await row.getByRole('button', { name: 'Copy', exact: true }).waitFor();
    await box.getByLabel('Expires').selectOption({ label: 'After 1 day' });
    await box.getByLabel('Max uses').selectOption({ label: 'No limit' });
    await box.getByRole('button', { name: 'Create invite' }).click();
    await box.locator('li').first().getByText(`0 used · expires in 24h · by ${owner.person.username}`).waitFor();
    await box.locator('li').first().getByRole('button', { name: 'Revoke' }).click();
    await box.locator('li').first().getByText(code).waitFor();
    await row.getByRole('button', { name: 'Revoke' }).click();
    await expect.poll(() => box.getByText(code).count()).toBe(0);
  });

  it('lists and lifts bans, and reads the audit log', async () => {
    await api(server.origin, carol.person.token, 'POST', `/servers/${serverId}/bans`, {
      user_id: dave.person.id,
      reason: 'flooding',
    });
    const box = await openSettings(owner.page, 'Bans');
    const ban = box.locator('li').filter({ hasText: dave.person.username });
    await ban.getByText(new RegExp(`^flooding · .+ · by ${carol.person.username}$`)).waitFor();
    await ban.getByRole('button', { name: 'Unban' }).click();
    await box.getByText('> Nobody is banned from this server. Ban people from the member list.').waitFor();

    await owner.page.getByRole('tab', { name: 'Audit Log' }).click();
    for (const sentence of [
      `${owner.person.username} changed ${carol.person.username}'s role from member to admin`,
      `${carol.person.username} kicked ${dave.person.username}`,
      `${carol.person.username} banned ${dave.person.username}`,
      `${owner.person.username} unbanned ${dave.person.username}`,
    ]) {
      await box.getByText(sentence, { exact: true }).first().waitFor();
    }
    await box.getByText(/ · spam$/).waitFor();
    expect(await box.getByRole('button', { name: 'Load more' }).count()).toBe(0);
    await closeSettings(owner.page);
    await rejoin(dave);
  });

  it('uploads an emoji under the name rule, shows it, and deletes it', async () => {
    const box = await openSettings(owner.page, 'Emojis');
    await box.getByText('> No custom emojis yet.').waitFor();
    expect(await box.getByRole('button', { name: 'Upload' }).isDisabled()).toBe(true);
    await box.getByLabel('Name').fill('lantern_1');
    await box
      .locator('input[type=file]')
      .setInputFiles({ name: 'lantern.png', mimeType: 'image/png', buffer: tinyPng() });
    await box.getByRole('button', { name: 'Upload' }).click();
    await box.getByText(':lantern_1:').waitFor();
    expect(await box.getByLabel('Name').inputValue()).toBe('');
    await box.getByRole('img', { name: 'lantern_1' }).hover();
    await box.getByRole('button', { name: 'Delete emoji' }).click();
    await box.getByText('> No custom emojis yet.').waitFor();
  });

  it('reports usage with its caps', async () => {
    const box = await openSettings(owner.page, 'Usage');
    for (const label of ['Messages', 'Pinned messages', 'Unread backlog', 'Attachment storage']) {
      await box.getByText(label, { exact: true }).waitFor();
    }
    await box.getByText('1 / 100,000').waitFor();
    await box.getByText('0 B / 2.0 GB').waitFor();
    await box.getByRole('button', { name: 'Refresh' }).click();
    await box.getByText('0 / 250').waitFor();
    await closeSettings(owner.page);
  });
});

describe('roles and channel overwrites', () => {
  it('creates, edits, orders and deletes roles, and assigns one from the member list', async () => {
    const box = await openSettings(owner.page, 'Roles');
    for (const name of ['Helpers', 'Greeters']) {
      await box.getByRole('button', { name: '+ New Role' }).click();
      await box.getByRole('heading', { name: 'New Role' }).waitFor();
      await box.getByLabel('Name', { exact: true }).fill(name);
      if (name === 'Helpers') await box.getByLabel('Manage Messages').check();
      await box.getByRole('button', { name: 'Create role' }).click();
      await box.locator('li').filter({ hasText: name }).waitFor();
    }
    const names = () => box.locator('li .name').allTextContents();
    expect(await names()).toEqual(['Greeters', 'Helpers', '@everyone (default)']);
    await box.locator('li').filter({ hasText: 'Helpers' }).getByText('manage_messages').waitFor();
    expect(
      await box
        .locator('li')
        .filter({ hasText: 'Helpers' })
        .getByRole('button', { name: 'Move role down' })
        .isDisabled(),
    ).toBe(true);
    await box.locator('li').filter({ hasText: 'Greeters' }).getByRole('button', { name: 'Move role down' }).click();
    await expect.poll(names).toEqual(['Helpers', 'Greeters', '@everyone (default)']);

    await box.locator('li').filter({ hasText: 'Greeters' }).getByRole('button', { name: 'Edit' }).click();
    await box.getByRole('heading', { name: 'Edit "Greeters"' }).waitFor();
    await box.getByLabel('Name', { exact: true }).fill('Welcomers');
    await box.getByRole('button', { name: 'Save changes' }).click();
    await box.locator('li').filter({ hasText: 'Welcomers' }).getByText('No permissions').waitFor();
    await box.locator('li').filter({ hasText: 'Welcomers' }).getByRole('button', { name: 'Delete' }).click();
    await expect.poll(names).toEqual(['Helpers', '@everyone (default)']);
    await closeSettings(owner.page);

    const manageBox = await manage(owner.page, dave.person.username);
    await manageBox.getByText('Custom roles').waitFor();
    await manageBox.getByLabel('Helpers').check();
    await expect
      .poll(async () => {
        const members = await api<{ id: string; role_ids: string[] }[]>(
          server.origin,
          owner.person.token,
          'GET',
          `/servers/${serverId}/members`,
        );
        return members.find((m) => m.id === dave.person.id)?.role_ids.length;
      })
      .toBe(1);
    await button(owner.page, 'Close').click();
  });

  it('makes a channel private with the permission editor: it disappears for a member at once', async () => {
    await api(server.origin, owner.person.token, 'POST', `/servers/${serverId}/channels`, { name: 'backroom' });
    await channelButton(dave.page, 'backroom').waitFor();
    await channelButton(owner.page, 'backroom').hover();
    await button(owner.page, 'Permissions for backroom').click();
    const editor = dialog(owner.page);
    await editor.getByRole('heading', { name: '> #backroom Permissions' }).waitFor();
    const everyone = editor.locator('.row').filter({ hasText: '@everyone' });
    const view = everyone.locator('[data-permission=view_channel]');
    await expect.poll(() => view.getAttribute('data-state')).toBe('inherit');
    await view.click();
    await expect.poll(() => view.getAttribute('data-state')).toBe('allow');
    await view.click();
    await expect.poll(() => view.getAttribute('data-state')).toBe('deny');
    await expect.poll(() => view.textContent()).toContain('✕');
    await channelButton(dave.page, 'backroom').waitFor({ state: 'detached' });

    // Let carol back in by name; the row stays after the change.
    await editor.getByLabel('+ Add member...').selectOption({ label: carol.person.username });
    await editor.getByRole('button', { name: 'Add' }).last().click();
    const carolRow = editor.locator('.row').filter({ hasText: carol.person.username });
    await carolRow.locator('[data-permission=view_channel]').click();
    await expect
      .poll(() => carolRow.locator('[data-permission=view_channel]').getAttribute('data-state'))
      .toBe('allow');
    const overwrites = await api<{ members: { user_id: string; allow: string[] }[] }>(
      server.origin,
      owner.person.token,
      'GET',
      `/channels/${(await api<{ id: string; name: string }[]>(server.origin, owner.person.token, 'GET', `/servers/${serverId}/channels`)).find((c) => c.name === 'backroom')!.id}/overwrites`,
    );
    expect(overwrites.members).toEqual([{ user_id: carol.person.id, allow: ['view_channel'], deny: [] }]);
    await carolRow.getByRole('button', { name: 'Remove' }).click();
    await editor.getByText('> No member overwrites on this channel.').waitFor();
    await button(owner.page, 'Close').click();
  });
});

describe('ownership', () => {
  it('transfers the server to carol, who deletes it with its name and her password', async () => {
    const box = await manage(owner.page, carol.person.username);
    await box.getByRole('button', { name: `Transfer ownership to ${carol.person.username}` }).click();
    await box.getByLabel('Your password').fill(owner.person.password);
    await box.getByRole('button', { name: 'Transfer' }).click();
    await box.waitFor({ state: 'detached' });
    await memberRow(owner.page, carol.person.username).getByText('Owner', { exact: true }).waitFor();

    const settings = await openSettings(carol.page, 'Overview');
    await settings.getByRole('button', { name: 'Delete server' }).click();
    await settings
      .getByText(
        `> This deletes ${serverName} for everyone: all channels, messages, files, emojis and invites. It can't be undone.`,
      )
      .waitFor();
    const confirmName = settings.getByLabel('Type the server name to confirm');
    await settings.getByLabel('Your password').fill(carol.person.password);
    for (const typed of [serverName.toLowerCase(), `${serverName} `]) {
      await confirmName.fill(typed);
      expect(await settings.getByRole('button', { name: 'Delete server' }).isDisabled()).toBe(true);
    }
    await confirmName.fill(serverName);
    await settings.getByRole('button', { name: 'Delete server' }).click();
    await settings.waitFor({ state: 'detached' });
    for (const device of [owner, carol, dave]) {
      await device.page.getByText(`> ${serverName} was deleted.`).waitFor();
      await expect.poll(() => device.page.getByRole('button', { name: serverName }).count()).toBe(0);
    }
  });
});
