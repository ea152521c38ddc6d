// Changing the password; the server ends every other session of the account.
import { passwordChangedText, passwordChangeProblem } from './accountRules';
import { SectionStatus } from './sectionStatus.svelte';

export type ChangePassword = (currentPassword: string, newPassword: string) => Promise<number>;

export class PasswordForm {
  current = $state('');
  next = $state('');
  confirmation = $state('');
  readonly status = new SectionStatus();

  #change: ChangePassword;

  constructor(change: ChangePassword) {
    this.#change = change;
  }

  async submit(): Promise<void> {
    const problem = passwordChangeProblem(this.next, this.confirmation);
    if (problem) {
      this.status.clear();
      this.status.error = problem;
      return;
    }
    const current = this.current;
    const next = this.next;
    await this.status.run('Network error', async () => {
      const ended = await this.#change(current, next);
      this.current = '';
      this.next = '';
      this.confirmation = '';
      return passwordChangedText(ended);
    });
  }
}
