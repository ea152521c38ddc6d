// Decryptions followed by sender: a send waits only for those of its recipients, and a message
// whose sender was unlisted is handed back once a list names that sender.
import { describe, expect, it } from 'vitest';
import { SenderWaits, type DecryptionOutcome } from './sender-waits';

function controlled() {
  let finish: (outcome: DecryptionOutcome) => void = () => undefined;
  const promise = new Promise<DecryptionOutcome>((resolve) => (finish = resolve));
  return { promise, finish };
}

describe('sender waits', () => {
  it('lets a send wait for the running decryptions of its recipients only', async () => {
    const waits = new SenderWaits();
    const fromNew = controlled();
    const fromOther = controlled();
    waits.track('text', 'm1', 'key-new', fromNew.promise);
    waits.track('attachment', 'm2', 'key-other', fromOther.promise);
    let done = false;
    const settled = waits.settled(['key-new', 'key-unrelated']).then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    fromNew.finish('settled');
    await settled;
    expect(done).toBe(true);
    // Nothing runs any more for that sender: a later send does not wait.
    await waits.settled(['key-new']);
  });

  it('hands back unlisted messages once their sender is listed, or all of them without a list', async () => {
    const waits = new SenderWaits();
    const outcomes: [string, 'text' | 'attachment', string][] = [
      ['m1', 'text', 'key-new'],
      ['m1', 'attachment', 'key-new'],
      ['m2', 'text', 'key-gone'],
    ];
    for (const [id, kind, key] of outcomes) waits.track(kind, id, key, Promise.resolve('sender-unlisted'));
    waits.track('text', 'm3', 'key-new', Promise.resolve('settled'));
    waits.track('text', 'm4', 'key-new', Promise.reject(new Error('unexpected')));
    await waits.settled(['key-new', 'key-gone']);
    expect(waits.release(new Set(['key-new']))).toEqual({ texts: ['m1'], attachments: ['m1'] });
    expect(waits.release(new Set(['key-new']))).toEqual({ texts: [], attachments: [] });
    expect(waits.release()).toEqual({ texts: ['m2'], attachments: [] });
  });
});
