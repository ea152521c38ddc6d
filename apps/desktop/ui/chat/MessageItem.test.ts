// The message item's drawing and actions, and the confirmation dialog's keys.
import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import ConfirmDialog from './ConfirmDialog.svelte';
import MessageItem from './MessageItem.svelte';
import type { PreparedMessage } from './types';

function message(fields: Partial<PreparedMessage> = {}): PreparedMessage {
  return {
    id: 'm1',
    channel_id: 'c1',
    user_id: 'me',
    username: 'alice',
    created_at: '2024-01-01T10:00:00Z',
    content: 'hello @bob and @carol',
    revealed_fallback: false,
    ...fields,
  };
}

function draw(fields: Partial<PreparedMessage> = {}, props: Record<string, unknown> = {}) {
  const handlers = {
    onedit: vi.fn(),
    ontoggleReaction: vi.fn(),
    onpin: vi.fn(),
    onpinVisibility: vi.fn(),
    onlock: vi.fn(),
    onhide: vi.fn(),
    onunhide: vi.fn(),
    ondelete: vi.fn(),
    onselect: vi.fn(),
    onuserClicked: vi.fn(),
  };
  render(MessageItem, {
    message: message(fields),
    currentUserId: 'me',
    canModerate: false,
    showHeader: true,
    selectionMode: false,
    isSelected: false,
    isHighlighted: false,
    mentionUsernames: ['bob'],
    ...handlers,
    ...props,
  });
  return handlers;
}

const button = (name: string) => screen.queryByRole('button', { name: (accessible) => accessible === name });

describe('message item', () => {
  it('highlights only the known mentions and offers the author profile', async () => {
    const { onuserClicked } = draw();
    expect([...document.querySelectorAll('.mention')].map((node) => node.textContent)).toEqual(['@bob']);
    await fireEvent.click(screen.getByRole('button', { name: "View alice's profile" }));
    expect(onuserClicked).toHaveBeenCalledWith('me');
  });

  it.each([
    ['own plaintext', {}, true],
    ['own encrypted', { is_encrypted: true }, false],
    ['own cached copy', { from_cache: true }, false],
    ["someone else's", { user_id: 'other' }, false],
  ])('offers Edit for an %s message: %s', (_, fields, offered) => {
    draw(fields);
    expect(button('Edit') !== null).toBe(offered);
  });

  it('saves a changed edit with Enter and sends nothing for an unchanged one', async () => {
    const { onedit } = draw({ content: 'first' });
    await fireEvent.click(button('Edit')!);
    const editor = screen.getByRole('textbox', { name: 'Edit message' }) as HTMLTextAreaElement;
    expect(editor.value).toBe('first');
    await fireEvent.keyDown(editor, { key: 'Enter' });
    expect(onedit).not.toHaveBeenCalled();
    await fireEvent.click(button('Edit')!);
    await fireEvent.input(screen.getByRole('textbox', { name: 'Edit message' }), { target: { value: 'second ' } });
    await fireEvent.keyDown(screen.getByRole('textbox', { name: 'Edit message' }), { key: 'Enter' });
    expect(onedit).toHaveBeenCalledWith(expect.objectContaining({ id: 'm1' }), 'second ');
  });

  it('disables Delete on a locked message, for moderators too', () => {
    draw({ is_locked: true, user_id: 'other' }, { canModerate: true });
    const remove = button('Delete')!;
    expect([remove.hasAttribute('disabled'), remove.title]).toEqual([true, "Locked messages can't be deleted"]);
    expect(screen.getByText('🔒 Locked')).toBeTruthy();
    expect(button('Unlock')).not.toBeNull();
  });

  it('offers Reveal or Unreveal on pinned encrypted messages to moderators', () => {
    draw({ is_pinned: true, is_encrypted: true, pin_plaintext_content: 'copy' }, { canModerate: true });
    expect([button('Unpin'), button('Unreveal'), button('Reveal')].map((b) => b !== null)).toEqual([true, true, false]);
    expect(screen.getByText('⚠ Revealed by a moderator')).toBeTruthy();
  });

  it('draws a hidden message as one line with Show', async () => {
    const { onunhide } = draw({ is_hidden: true, nickname: 'Al' });
    expect(screen.getByText('Message from Al hidden.')).toBeTruthy();
    expect(screen.queryByText(/hello/)).toBeNull();
    await fireEvent.click(button('Show')!);
    expect(onunhide).toHaveBeenCalled();
  });

  it('shows a file attachment with its size, and reaction chips that toggle', async () => {
    const { ontoggleReaction } = draw({
      attachment_url: 'blob:x',
      attachment_mime_type: 'application/pdf',
      attachment_filename: 'doc.pdf',
      attachment_size: 2048,
      reactions: [
        { emoji: '👍', count: 2, user_ids: ['me', 'u2'] },
        { emoji: '🔥', count: 1, user_ids: ['u2'] },
      ],
    });
    expect(screen.getByRole('link', { name: '📎 doc.pdf' }).getAttribute('rel')).toBe('noopener noreferrer');
    expect(screen.getByText('(2.0 KB)')).toBeTruthy();
    expect(screen.getByRole('button', { name: '👍 2' }).title).toBe('Remove your reaction');
    expect(screen.getByRole('button', { name: '🔥 1' }).title).toBe('React with 🔥');
    await fireEvent.click(screen.getByRole('button', { name: '👍 2' }));
    expect(ontoggleReaction).toHaveBeenCalledWith('m1', '👍');
  });

  it('marks the revealed copy and the evicted attachment with their tooltips', () => {
    draw({ revealed_fallback: true, content: 'copy', attachment_evicted: true });
    expect(screen.getByText('copy').getAttribute('title')).toBe(
      'This device has no decryption key for this message -- showing the moderator-revealed copy instead',
    );
    expect(screen.getByText(/Attachment removed to free up server storage space/)).toBeTruthy();
  });
});

describe('confirmation dialog', () => {
  it('uses its defaults, confirms on Enter and cancels on Escape or the backdrop', async () => {
    const onconfirm = vi.fn();
    const oncancel = vi.fn();
    render(ConfirmDialog, { onconfirm, oncancel });
    expect(screen.getByRole('heading').textContent).toBe('> CONFIRM ACTION');
    expect(screen.getByText('> Are you sure?')).toBeTruthy();
    expect(button('[CONFIRM]')).not.toBeNull();
    expect(screen.getByText(/to confirm/).textContent).toBe('[ ENTER ] to confirm \u00a0•\u00a0 [ ESC ] to cancel');
    await fireEvent.keyDown(window, { key: 'Enter' });
    await fireEvent.keyDown(window, { key: 'Escape' });
    await fireEvent.click(document.querySelector('.backdrop')!);
    expect([onconfirm.mock.calls.length, oncancel.mock.calls.length]).toEqual([1, 2]);
  });
});
