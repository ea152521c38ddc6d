import { describe, expect, it } from 'vitest';
import {
  availableEmblems,
  backupCodesFileText,
  deviceRemovalQuestion,
  emblemPrompt,
  messageOf,
  passwordChangedText,
  passwordChangeProblem,
  recoveryPassphraseProblem,
} from './accountRules';

describe('account settings rules', () => {
  it.each([
    [0, 'Password changed.'],
    [1, 'Password changed. You were logged out on 1 other device.'],
    [2, 'Password changed. You were logged out on 2 other devices.'],
    [11, 'Password changed. You were logged out on 11 other devices.'],
  ])('%i other sessions ended: %j', (n, text) => expect(passwordChangedText(n)).toBe(text));

  it.each([
    ['secret1', 'secret1', null],
    ['secret1', 'secret2', "The new passwords don't match"],
    ['', '', null],
  ])('new password %j confirmed as %j', (next, confirmation, problem) =>
    expect(passwordChangeProblem(next, confirmation)).toBe(problem),
  );

  it.each([
    ['1234567', '1234567', 'Choose a passphrase of at least 8 characters.'],
    ['1234567', 'other', 'Choose a passphrase of at least 8 characters.'],
    ['12345678', '12345679', "The passphrases don't match."],
    ['12345678', '12345678', null],
    ['correct horse battery', 'correct horse battery', null],
  ])('recovery passphrase %j confirmed as %j', (passphrase, confirmation, problem) =>
    expect(recoveryPassphraseProblem(passphrase, confirmation)).toBe(problem),
  );

  it('offers the fifteen family emblems to everyone and the rune to the site owner alone', () => {
    const everyone = availableEmblems(false);
    expect(everyone).toHaveLength(15);
    expect(everyone.slice(0, 6)).toEqual(['crown', 'starlight', 'ember', 'wayfinder', 'laurel', 'aegis']);
    expect(everyone).not.toContain('fehu_rune');
    expect(everyone).not.toContain('diamond');
    expect(availableEmblems(true)).toEqual([...everyone, 'fehu_rune']);
  });

  it.each([
    [true, 'patron', 'As site owner you can use any emblem, including the owner-exclusive rune.'],
    [false, 'guild', 'Pick which emblem your guild badge shows.'],
    [false, 'free', 'Pick which emblem your free badge shows.'],
  ])('emblem prompt for site owner %s with tier %j', (owner, tier, text) =>
    expect(emblemPrompt(owner, tier)).toBe(text),
  );

  it.each([
    [
      true,
      'Laptop',
      'This is the device you are using right now. Removing it means THIS device will no longer be able to read any new encrypted messages until you set it up again. Continue?',
    ],
    [
      false,
      'Old phone',
      'Remove "Old phone"? Any messages already sent to it will become permanently unreadable on it.',
    ],
  ])('removal question for current %s, label %j', (current, label, text) =>
    expect(deviceRemovalQuestion(current, label)).toBe(text),
  );

  it('writes the backup codes file line by line, ending with a line break', () => {
    expect(backupCodesFileText(['aaaa-1111', 'bbbb-2222'])).toBe(
      'Tesmora two-factor backup codes\n\nEach code works once. Keep them somewhere safe.\n\naaaa-1111\nbbbb-2222\n',
    );
  });

  it.each([
    [new Error('Invalid password'), 'Invalid password'],
    [new Error(''), 'fallback'],
    ['not an error', 'fallback'],
  ])('failure %j shows %j', (error, text) => expect(messageOf(error, 'fallback')).toBe(text));
});
