// The badge emblems: colour, title and a small single-colour glyph for each (24 × 24 units).

export type EmblemName =
  | 'crown'
  | 'starlight'
  | 'ember'
  | 'wayfinder'
  | 'laurel'
  | 'aegis'
  | 'blade'
  | 'warbrand'
  | 'bastion'
  | 'anchor'
  | 'storm'
  | 'reaper'
  | 'wolf'
  | 'ruby'
  | 'conqueror'
  | 'fehu_rune'
  | 'diamond';

/** One shape of a glyph: filled (even-odd) unless drawn as a 2-unit stroke. */
export interface GlyphShape {
  d: string;
  stroke?: boolean;
}

export interface Emblem {
  name: EmblemName;
  color: string;
  title: string;
  glyph: readonly GlyphShape[];
}

const emblemList: readonly Emblem[] = [
  {
    name: 'crown',
    color: '#ffd700',
    title: 'Crown',
    glyph: [{ d: 'M3 18h18v3H3z M3 7l5 4.5L12 4l4 7.5L21 7l-1.6 9.5H4.6z' }],
  },
  {
    name: 'starlight',
    color: '#ffdf6b',
    title: 'Starlight',
    glyph: [{ d: 'M12 2l2.9 6.6 7.1.7-5.4 4.8 1.6 7L12 17.4l-6.2 3.7 1.6-7L2 9.3l7.1-.7z' }],
  },
  {
    name: 'ember',
    color: '#ff7a3d',
    title: 'Ember',
    glyph: [
      { d: 'M12 2c1 4.5 6 7 6 12.5a6 6 0 0 1-12 0c0-3.3 1.8-5.2 3-6.6.3 2 1.2 3.3 2.4 3.9C11.5 8.7 11 5.3 12 2z' },
    ],
  },
  {
    name: 'wayfinder',
    color: '#c08a4e',
    title: 'Wayfinder',
    glyph: [
      {
        d: 'M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20zm0 2.2a7.8 7.8 0 1 0 0 15.6 7.8 7.8 0 0 0 0-15.6z M16.5 7.5l-2.6 6.4-6.4 2.6 2.6-6.4z',
      },
    ],
  },
  {
    name: 'laurel',
    color: '#b08d57',
    title: 'Laurel',
    glyph: [
      { d: 'M10 21.5C5 18.5 3.5 11 6.5 3.5 M14 21.5c5-3 6.5-10.5 3.5-18', stroke: true },
      {
        d:
          'M6 6Q4.9 4 2.6 4.4Q3.7 6.4 6 6z M5 10Q3.5 8.3 1.5 9.2Q3 10.9 5 10z M5.2 14Q3.3 13 1.8 14.6Q3.7 15.6 5.2 14z ' +
          'M6.8 17.6Q4.6 17.7 4 19.8Q6.2 19.7 6.8 17.6z M18 6Q20.3 6.4 21.4 4.4Q19.1 4 18 6z ' +
          'M19 10Q21 10.9 22.5 9.2Q20.5 8.3 19 10z M18.8 14Q20.3 15.6 22.2 14.6Q20.7 13 18.8 14z ' +
          'M17.2 17.6Q17.8 19.7 20 19.8Q19.4 17.7 17.2 17.6z',
      },
    ],
  },
  {
    name: 'aegis',
    color: '#ff6b35',
    title: 'Aegis',
    glyph: [{ d: 'M12 2l8.5 3.2V11c0 5.2-3.6 9.3-8.5 11-4.9-1.7-8.5-5.8-8.5-11V5.2z' }],
  },
  {
    name: 'blade',
    color: '#c7d0d8',
    title: 'Blade',
    glyph: [
      {
        d: 'M22 2v3.2L12.6 14.6l-3.2-3.2L18.8 2z M5.6 11.4l7 7-1.4 1.4-2.1-2.1-3.3 3.3.7.7-1.4 1.4-2.8-2.8 1.4-1.4.7.7 3.3-3.3-2.1-2.1z',
      },
    ],
  },
  {
    name: 'warbrand',
    color: '#8a8f98',
    title: 'Warbrand',
    glyph: [
      {
        d: 'M3.4 21.9l-1.3-1.3 10.6-10.6 1.3 1.3z M11.3 5.2C14.8 2 19.6 2.1 22 4.4c-2.6.3-4.3 2-4.6 4.6.4 2.6-.6 5.3-3 7.3z',
      },
    ],
  },
  {
    name: 'bastion',
    color: '#9b8c7a',
    title: 'Bastion',
    glyph: [{ d: 'M3 22V4h3.5v3H9V4h6v3h2.5V4H21v18h-6.5v-4.5a2.5 2.5 0 0 0-5 0V22z' }],
  },
  {
    name: 'anchor',
    color: '#3a6ea5',
    title: 'Anchor',
    glyph: [
      {
        d: 'M12 7a2.2 2.2 0 1 1 0-4.4A2.2 2.2 0 0 1 12 7v14 M8 10h8 M4 13.5c.5 4.5 4 7.5 8 7.5s7.5-3 8-7.5',
        stroke: true,
      },
    ],
  },
  { name: 'storm', color: '#4fd1ff', title: 'Storm', glyph: [{ d: 'M14 2L4 14h6.5L8.5 22 20 9.5h-6.5L17 2z' }] },
  {
    name: 'reaper',
    color: '#cbbfa0',
    title: 'Reaper',
    glyph: [{ d: 'M6 22L13.5 3', stroke: true }, { d: 'M12.8 2.6C17.5.8 22.6 3 23 8.6c-3.2-3-7.2-3.6-11-2.2z' }],
  },
  {
    name: 'wolf',
    color: '#6b7a8f',
    title: 'Wolf',
    glyph: [
      { d: 'M3 2l5 5.5h8L21 2v10l-3 5-6 5-6-5-3-5z M7.2 10.8l3.6 1.4-1 2z M16.8 10.8l-3.6 1.4 1 2z M10.5 17h3L12 19z' },
    ],
  },
  {
    name: 'ruby',
    color: '#c0193f',
    title: 'Ruby',
    glyph: [{ d: 'M6.5 3h11L22 9 12 22 2 9z M7.4 9.6L12 18.2l4.6-8.6z' }],
  },
  {
    name: 'conqueror',
    color: '#c0392b',
    title: 'Conqueror',
    glyph: [{ d: 'M4.5 2h2.5v20H4.5z M7 3h13l-3.5 4.5L20 12H7z' }],
  },
  {
    name: 'fehu_rune',
    color: '#9b5de5',
    title: "Owner's sigil",
    glyph: [{ d: 'M8 2.5V22 M8 13l8.5-5.5 M8 7.5l6.5-4.5', stroke: true }],
  },
  {
    name: 'diamond',
    color: '#00ffff',
    title: 'Enterprise',
    glyph: [{ d: 'M12 1.5L21.5 12 12 22.5 2.5 12z M12 6.2L7.2 12l4.8 5.8 4.8-5.8z' }],
  },
];

export const EMBLEMS: ReadonlyMap<string, Emblem> = new Map(emblemList.map((e) => [e.name, e]));

export const PATRON_EMBLEMS: readonly EmblemName[] = ['crown', 'starlight', 'ember', 'wayfinder', 'laurel'];
export const GUILD_EMBLEMS: readonly EmblemName[] = [
  'aegis',
  'blade',
  'warbrand',
  'bastion',
  'anchor',
  'storm',
  'reaper',
  'wolf',
  'ruby',
  'conqueror',
];
export const OWNER_EMBLEM: EmblemName = 'fehu_rune';

const TIER_DEFAULT_EMBLEMS: Readonly<Record<string, EmblemName>> = {
  patron: 'crown',
  guild: 'aegis',
  enterprise: 'diamond',
};

/** The emblem a badge shows: the chosen one, else the site owner's sigil, else the tier's default. */
export function chooseEmblem(tier: string, emblem: string | null | undefined, isSiteOwner: boolean): Emblem | null {
  const name =
    emblem ||
    (isSiteOwner ? OWNER_EMBLEM : Object.hasOwn(TIER_DEFAULT_EMBLEMS, tier) ? TIER_DEFAULT_EMBLEMS[tier] : null);
  return (name && EMBLEMS.get(name)) || null;
}

export type BadgeSize = 'small' | 'medium' | 'large';

export const BADGE_PIXELS: Readonly<Record<BadgeSize, number>> = { small: 16, medium: 20, large: 24 };
