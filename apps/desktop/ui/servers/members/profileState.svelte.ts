// The profile card's state: only the answer of the latest request is shown, a failure stays in a
// small notice until the next request, and the site owner's Beta badge switch.
import { failureText, requestSlot, runInSlot, type RequestSlot } from '../request';
import type { UserProfile } from './memberRules';

export interface ProfileApi {
  fetchProfile(userId: string, serverId: string | null): Promise<UserProfile>;
  setBetaBadge(userId: string, hasBetaBadge: boolean): Promise<boolean>;
}

export class ProfileState {
  profile = $state.raw<UserProfile | null>(null);
  error = $state('');
  beta = $state<RequestSlot>(requestSlot());
  private request = 0;

  private readonly api: ProfileApi;
  /** Told when the Beta badge of someone changed, so lists showing them can follow. */
  private readonly onBetaChanged: (userId: string, hasBetaBadge: boolean) => void;

  constructor(api: ProfileApi, onBetaChanged: (userId: string, hasBetaBadge: boolean) => void = () => {}) {
    this.api = api;
    this.onBetaChanged = onBetaChanged;
  }

  /** Requests a profile, with the open server's id when there is one. */
  async open(userId: string, serverId: string | null): Promise<void> {
    const request = ++this.request;
    this.error = '';
    this.beta.error = '';
    try {
      const profile = await this.api.fetchProfile(userId, serverId);
      if (request === this.request) this.profile = profile;
    } catch (error) {
      if (request === this.request) this.error = failureText(error, 'Failed to load profile');
    }
  }

  close(): void {
    this.profile = null;
  }

  async toggleBetaBadge(): Promise<void> {
    const profile = this.profile;
    if (!profile) return;
    await runInSlot(this.beta, 'Failed to update the Beta badge', async () => {
      const granted = await this.api.setBetaBadge(profile.id, !profile.has_beta_badge);
      if (this.profile?.id === profile.id) this.profile = { ...this.profile, has_beta_badge: granted };
      this.onBetaChanged(profile.id, granted);
    });
  }
}
