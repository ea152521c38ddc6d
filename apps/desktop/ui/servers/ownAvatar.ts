// The signed-in user's avatar address, shared by the views that show or change it.
import { writable } from 'svelte/store';

export const ownAvatarUrl = writable<string | null>(null);
