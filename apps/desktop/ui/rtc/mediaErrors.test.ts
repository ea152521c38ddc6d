import { describe, expect, it } from 'vitest';
import { mediaFailure } from './mediaErrors';

describe('mediaFailure', () => {
  it.each([
    ['NotAllowedError', 'denied'],
    ['PermissionDeniedError', 'denied'],
    ['NotFoundError', 'missing'],
    ['NotReadableError', 'other'],
  ])('%s is %s', (name, failure) => {
    expect(mediaFailure(Object.assign(new Error('x'), { name }))).toBe(failure);
  });

  it('treats anything without a name as other', () => {
    expect(mediaFailure(null)).toBe('other');
    expect(mediaFailure('text')).toBe('other');
  });
});
