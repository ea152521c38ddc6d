// One settings section's progress: its busy flag and its own error and success lines.
import { messageOf } from './accountRules';

export class SectionStatus {
  busy = $state(false);
  error = $state('');
  success = $state('');

  clear(): void {
    this.error = '';
    this.success = '';
  }

  /**
   * Runs one operation of the section: both lines cleared, busy meanwhile, a failure shown as its
   * message or the fallback. A text the work answers becomes the success line. Answers whether it
   * succeeded.
   */
  async run(fallback: string, work: () => Promise<string | void>): Promise<boolean> {
    this.clear();
    this.busy = true;
    try {
      const success = await work();
      if (typeof success === 'string') this.success = success;
      return true;
    } catch (error) {
      this.error = messageOf(error, fallback);
      return false;
    } finally {
      this.busy = false;
    }
  }
}
