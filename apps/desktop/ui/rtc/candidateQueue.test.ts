import { describe, expect, it, vi } from 'vitest';
import { CandidateQueue, candidateBelongsTo, type CandidateTarget } from './candidateQueue';

function target(sdp: string | null): CandidateTarget & { added: string[] } {
  const added: string[] = [];
  return {
    added,
    remoteDescription: sdp === null ? null : { sdp },
    addIceCandidate: async (candidate) => {
      if (candidate.candidate === 'broken') throw new Error('refused');
      added.push(String(candidate.candidate));
    },
  };
}

const sdp = 'v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:x\r\n';

describe('CandidateQueue', () => {
  it('keeps candidates until the remote description is there, then adds them in arrival order', async () => {
    const queue = new CandidateQueue();
    const early = target(null);
    await queue.receive(undefined, { candidate: 'one' });
    await queue.receive(early, { candidate: 'two' });
    expect(queue.size).toBe(2);
    const ready = target(sdp);
    await queue.flush(ready);
    expect(ready.added).toEqual(['one', 'two']);
    expect(queue.size).toBe(0);
    await queue.receive(ready, { candidate: 'three' });
    expect(ready.added).toEqual(['one', 'two', 'three']);
  });

  it('drops candidates of another session and goes on past one that fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const queue = new CandidateQueue();
    for (const candidate of [
      { candidate: 'stale', usernameFragment: 'zzzz' },
      { candidate: 'broken', usernameFragment: 'abcd' },
      { candidate: 'good', usernameFragment: 'abcd' },
    ])
      await queue.receive(null, candidate);
    const ready = target(sdp);
    await queue.flush(ready);
    expect(ready.added).toEqual(['good']);
    expect(console.warn).toHaveBeenCalledWith('Failed to add an ICE candidate:', expect.any(Error));
  });

  it.each([
    [{ candidate: 'c' }, sdp, true],
    [{ candidate: 'c', usernameFragment: 'abcd' }, sdp, true],
    [{ candidate: 'c', usernameFragment: 'other' }, sdp, false],
    [{ candidate: 'c', usernameFragment: 'other' }, 'v=0\r\n', true],
  ])('candidate %o belongs to the description: %#', (candidate, description, expected) => {
    expect(candidateBelongsTo(candidate, description)).toBe(expected);
  });
});
