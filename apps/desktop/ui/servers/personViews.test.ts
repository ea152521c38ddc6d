import { render } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import Avatar from './Avatar.svelte';
import BetaBadge from './BetaBadge.svelte';
import TierBadge, { GUILD_EMBLEMS, OWNER_EMBLEM, PATRON_EMBLEMS } from './TierBadge.svelte';
import { EMBLEMS, chooseEmblem } from './emblems';

describe('emblem choice', () => {
  it.each([
    ['free', null, false, null],
    ['free', null, true, 'fehu_rune'],
    ['patron', null, true, 'fehu_rune'],
    ['patron', null, false, 'crown'],
    ['guild', null, false, 'aegis'],
    ['enterprise', null, false, 'diamond'],
    ['gold', null, false, null],
    ['constructor', null, false, null],
    ['free', 'storm', false, 'storm'],
    ['patron', 'wolf', true, 'wolf'],
    ['patron', 'not_an_emblem', false, null],
  ])('tier %j, emblem %j, site owner %s → %j', (tier, emblem, siteOwner, expected) => {
    expect(chooseEmblem(tier, emblem, siteOwner)?.name ?? null).toBe(expected);
  });

  it('every family member is in the catalogue, which holds seventeen emblems', () => {
    expect(EMBLEMS.size).toBe(17);
    for (const name of [...PATRON_EMBLEMS, ...GUILD_EMBLEMS, OWNER_EMBLEM]) expect(EMBLEMS.has(name)).toBe(true);
    expect(EMBLEMS.get('fehu_rune')?.title).toBe("Owner's sigil");
    expect(EMBLEMS.get('diamond')?.title).toBe('Enterprise');
  });
});

describe('tier badge view', () => {
  it('draws nothing for a free tier without an emblem, or an unknown emblem', () => {
    expect(render(TierBadge, { tier: 'free' }).container.querySelector('svg')).toBeNull();
    expect(render(TierBadge, { tier: 'guild', emblem: 'nope' }).container.querySelector('svg')).toBeNull();
  });

  it('draws the emblem in its colour, sized, with its title', () => {
    const { container } = render(TierBadge, { tier: 'free', isSiteOwner: true, size: 'large' });
    const badge = container.querySelector<HTMLElement>('.tier-badge');
    expect(badge?.title).toBe("Owner's sigil");
    expect(badge?.style.color).toBe('rgb(155, 93, 229)');
    expect(container.querySelector('svg')?.getAttribute('width')).toBe('24');
  });
});

describe('avatar and beta badge', () => {
  beforeEach(() => localStorage.setItem('tesmora_server_url', 'https://chat.example.org'));

  it.each([
    ['alice', 'A'],
    ['', '?'],
    [undefined, '?'],
    ['émile', 'É'],
  ])('without an address, label %j shows %j', (label, shown) => {
    const { container } = render(Avatar, label === undefined ? {} : { label });
    expect(container.textContent?.trim()).toBe(shown);
  });

  it('shows a server-relative image from the server origin, with the label as text', () => {
    const { getByRole } = render(Avatar, { url: '/uploads/a.png', label: 'alice' });
    expect(getByRole('img', { name: 'alice' }).getAttribute('src')).toBe('https://chat.example.org/uploads/a.png');
  });

  it('the beta badge is a β titled Beta', () => {
    const { getByTitle } = render(BetaBadge, { size: 'medium' });
    expect(getByTitle('Beta').textContent).toBe('β');
  });
});
