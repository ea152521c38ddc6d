// The account's own record in settings: details and profile as loaded, the profile picture, the
// badge emblem, the e-mail verification and the e-mail change.
import type { AccountDetails, EmailChange, OwnProfile } from './accountApi';
import { emailChangedText } from './accountRules';
import { SectionStatus } from './sectionStatus.svelte';

export interface AccountDependencies {
  fetchAccountDetails(): Promise<AccountDetails>;
  fetchOwnProfile(): Promise<OwnProfile>;
  uploadFile(file: Blob, filename: string): Promise<string>;
  setAvatar(url: string | null): Promise<string | null>;
  setBadgeEmblem(emblem: string | null): Promise<string | null>;
  resendVerification(): Promise<void>;
  changeEmail(email: string, currentPassword: string): Promise<EmailChange>;
  /** Follows a development verification link; answers whether the server took it. */
  followDevLink(link: string): Promise<boolean>;
  /** Writes the new address into the stored user record. */
  storeEmail(email: string): void;
  /** Publishes the own avatar to the views that show it. */
  publishAvatar(url: string | null): void;
}

export class AccountState {
  // Until the details arrive the address counts as verified, so no unverified notice flashes.
  details = $state<AccountDetails>({
    username: '',
    email: '',
    is_site_owner: false,
    email_verified: true,
    totp_enabled: false,
  });
  profile = $state<OwnProfile>({ patron_tier: 'free', avatar_url: null, badge_emblem: null });

  readonly picture = new SectionStatus();
  readonly emblem = new SectionStatus();
  readonly verification = new SectionStatus();
  readonly emailChange = new SectionStatus();
  newEmail = $state('');
  emailPassword = $state('');

  #deps: AccountDependencies;

  constructor(deps: AccountDependencies) {
    this.#deps = deps;
  }

  /** Loads the details, then the profile; a failure of either keeps the defaults silently. */
  async load(): Promise<void> {
    try {
      this.details = await this.#deps.fetchAccountDetails();
    } catch {
      // Silent: the view works with its defaults.
    }
    try {
      this.profile = await this.#deps.fetchOwnProfile();
      this.#deps.publishAvatar(this.profile.avatar_url);
    } catch {
      // Silent, as above.
    }
  }

  uploadPicture(file: File): Promise<boolean> {
    return this.#setPicture('Failed to update avatar', async () =>
      this.#deps.setAvatar(await this.#deps.uploadFile(file, file.name)),
    );
  }

  removePicture(): Promise<boolean> {
    return this.#setPicture('Failed to remove avatar', () => this.#deps.setAvatar(null));
  }

  #setPicture(fallback: string, work: () => Promise<string | null>): Promise<boolean> {
    return this.picture.run(fallback, async () => {
      const url = await work();
      this.profile.avatar_url = url;
      this.#deps.publishAvatar(url);
    });
  }

  async chooseEmblem(emblem: string | null): Promise<void> {
    if (this.emblem.busy || emblem === this.profile.badge_emblem) return;
    await this.emblem.run('Failed to update badge emblem', async () => {
      this.profile.badge_emblem = await this.#deps.setBadgeEmblem(emblem);
    });
  }

  async resendVerification(): Promise<void> {
    await this.verification.run('Failed to resend the verification email', async () => {
      await this.#deps.resendVerification();
      const verified = await this.#recheckVerified();
      return verified ? 'Verified.' : 'Verification email sent. Check your inbox.';
    });
  }

  async changeEmail(): Promise<void> {
    const email = this.newEmail;
    const password = this.emailPassword;
    let link: string | undefined;
    await this.emailChange.run('Network error', async () => {
      const answer = await this.#deps.changeEmail(email, password);
      this.details.email = answer.email;
      this.#deps.storeEmail(answer.email);
      this.newEmail = '';
      this.emailPassword = '';
      if (answer.email_verification_required) {
        this.details.email_verified = false;
        link = answer.dev_verification_link;
      }
      return emailChangedText(answer.email_verification_required);
    });
    // The address counts as verified only once the server says so, never because a link was sent.
    if (link && (await this.#deps.followDevLink(link))) await this.#recheckVerified();
  }

  /** Reads the verification flag again; answers it (unchanged when the read fails). */
  async #recheckVerified(): Promise<boolean> {
    try {
      this.details.email_verified = (await this.#deps.fetchAccountDetails()).email_verified;
    } catch {
      // Keep what is known.
    }
    return this.details.email_verified;
  }
}
