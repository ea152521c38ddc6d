// The real collaborators of the conversation view.
import { fetchParticipantDevices } from '../crypto/device-lists';
import { liveCommonDeps } from '../chat/liveDeps';
import { readConversationCache, replaceConversationCache } from '../chat/messageCache';
import { fetchConversationMessages, sendEncryptedDirectMessage } from './conversationApi';
import type { ConversationDeps } from './conversationSession.svelte';

export function liveConversationDeps(): ConversationDeps {
  return {
    ...liveCommonDeps(),
    requests: { fetchConversationMessages, sendEncryptedDirectMessage, fetchParticipantDevices },
    cache: { readConversationCache, replaceConversationCache },
  };
}
