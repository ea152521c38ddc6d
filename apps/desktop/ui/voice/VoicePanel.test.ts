import { fireEvent, render, screen } from '@testing-library/svelte';
import { writable } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { VoiceState } from './voiceEngine';
import type { VoiceLink, VoiceParticipant } from './voiceRules';

const voice = vi.hoisted(() => ({}) as Record<string, unknown>);
vi.mock('./voiceChannel', () => voice);
const { default: VoicePanel } = await import('./VoicePanel.svelte');

const person = (userId: string, fields: Partial<VoiceParticipant> = {}): VoiceParticipant => ({
  userId,
  username: userId,
  muted: false,
  speaking: false,
  ...fields,
});

function setVoice(
  state: Partial<VoiceState>,
  participants: VoiceParticipant[] = [],
  rosters: Record<string, VoiceParticipant[]> = {},
  links: Record<string, VoiceLink> = {},
) {
  Object.assign(voice, {
    voiceState: writable<VoiceState>({
      status: 'idle',
      channelId: null,
      channelName: null,
      serverId: null,
      error: null,
      ...state,
    }),
    voiceParticipants: writable(new Map(participants.map((p) => [p.userId, p]))),
    voiceRosters: writable(rosters),
    voiceLinks: writable(new Map(Object.entries(links))),
    voiceMuted: writable(false),
    voiceDeafened: writable(false),
    joinVoiceChannel: vi.fn(async () => undefined),
    leaveVoiceChannel: vi.fn(async () => undefined),
    toggleVoiceMute: vi.fn(),
    toggleVoiceDeafen: vi.fn(),
  });
}

const props = { channelId: 'c1', channelName: 'lounge', serverId: 's1' };

beforeEach(() => setVoice({}));

describe('VoicePanel', () => {
  it('connected here: the others as tiles, and the three controls', async () => {
    setVoice({ status: 'connected', channelId: 'c1', channelName: 'lounge' }, [
      person('ann', { speaking: true }),
      person('bo', { muted: true }),
      person(''),
    ]);
    const { container } = render(VoicePanel, props);
    const tiles = screen.getAllByRole('listitem');
    expect(tiles.map((tile) => tile.getAttribute('aria-label'))).toEqual(['ann, speaking', 'bo, muted', '']);
    expect([...container.querySelectorAll('.avatar')].map((avatar) => avatar.textContent?.trim())).toEqual([
      'A',
      'B 🔇',
      '?',
    ]);
    await fireEvent.click(screen.getByTitle('Mute mic'));
    await fireEvent.click(screen.getByTitle('Deafen'));
    await fireEvent.click(screen.getByTitle('Disconnect'));
    expect(voice.toggleVoiceMute).toHaveBeenCalledOnce();
    expect(voice.toggleVoiceDeafen).toHaveBeenCalledOnce();
    expect(voice.leaveVoiceChannel).toHaveBeenCalledOnce();
    (voice.voiceMuted as ReturnType<typeof writable<boolean>>).set(true);
    (voice.voiceDeafened as ReturnType<typeof writable<boolean>>).set(true);
    expect((await screen.findByTitle('Unmute mic')).textContent).toBe('🔇');
    expect(screen.getByTitle('Undeafen').textContent).toBe('🔕');
  });

  it('says on each tile how our connection to that person stands, and nothing once it works', () => {
    setVoice(
      { status: 'connected', channelId: 'c1' },
      ['ann', 'bo', 'cy', 'di'].map((id) => person(id)),
      {},
      { ann: 'connected', bo: 'connecting', cy: 'reconnecting', di: 'lost' },
    );
    const { container } = render(VoicePanel, props);
    expect(screen.getAllByRole('listitem').map((tile) => tile.getAttribute('aria-label'))).toEqual([
      'ann',
      'bo, Connecting…',
      'cy, Reconnecting…',
      'di, Connection lost',
    ]);
    expect([...container.querySelectorAll('.unlinked .name')].map((name) => name.textContent)).toEqual([
      'bo',
      'cy',
      'di',
    ]);
  });

  it('not joined: the roster, and a join button that joins this channel', async () => {
    setVoice({}, [], { c1: [person('ann')] });
    render(VoicePanel, props);
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Join Voice Channel' }));
    expect(voice.joinVoiceChannel).toHaveBeenCalledWith('c1', 'lounge', 's1');
  });

  it.each([
    [{ status: 'connecting', channelId: 'c1' }, "> Nobody's here yet", 'Connecting…', true],
    [
      { status: 'idle', channelId: 'c1', error: 'Microphone permission denied' },
      '> Microphone permission denied',
      'Join Voice Channel',
      false,
    ],
    [
      { status: 'connected', channelId: 'c2', channelName: 'games' },
      '> Connected to #games. Joining here will disconnect you from it.',
      'Join Voice Channel',
      false,
    ],
  ] as const)('%o shows %j', (state, line, label, disabled) => {
    setVoice(state);
    render(VoicePanel, props);
    expect(screen.getByText(line)).toBeTruthy();
    expect((screen.getByRole('button', { name: label }) as HTMLButtonElement).disabled).toBe(disabled);
  });

  it.each([
    ['c1', 1],
    ['c2', 0],
  ])('leaves on removal only when the joined channel is its own (joined %s)', (channelId, leaves) => {
    setVoice({ status: 'connected', channelId });
    const { unmount } = render(VoicePanel, props);
    unmount();
    expect(voice.leaveVoiceChannel).toHaveBeenCalledTimes(leaves);
  });
});
