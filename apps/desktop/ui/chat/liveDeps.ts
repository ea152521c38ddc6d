// The real collaborators of the chat units: the page's gateway, this device's identity, desktop
// notifications, the decrypted-message store, the local cache and the REST calls.
import { gateway } from '../core/gateway';
import { fetchChannelMemberDevices } from '../crypto/device-lists';
import { decryptRatchetText } from '../crypto/display';
import { deleteDecrypted } from '../crypto/message-store';
import { e2eDeviceIdentity, whenEncryptionReady } from '../crypto/readiness';
import { showMessageNotification } from '../host/notifications';
import { listMembers } from '../servers/navigationApi';
import { fetchMyRole } from '../servers/permissions';
import { decryptAttachment } from './attachments';
import type { ChannelDeps } from './channelSession.svelte';
import type { Decryptors } from './decryptionScheduler.svelte';
import * as messageApi from './messageApi';
import { deleteChannelCacheRow, readChannelCache, replaceChannelCache } from './messageCache';
import { systemClock, type Clock, type GatewayPort, type IdentityPort, type Notify } from './ports';
import type { ChatMember } from './types';

export interface CommonDeps {
  gateway: GatewayPort;
  identity: IdentityPort;
  notify: Notify;
  clock: Clock;
  decryptors: Decryptors;
}

export function liveCommonDeps(): CommonDeps {
  return {
    gateway,
    identity: {
      whenReady: whenEncryptionReady,
      follow: (listener) => e2eDeviceIdentity.subscribe(listener),
    },
    notify: showMessageNotification,
    clock: systemClock,
    decryptors: { decryptRatchetText, decryptAttachment },
  };
}

export function liveChannelDeps(): ChannelDeps {
  return {
    ...liveCommonDeps(),
    requests: {
      ...messageApi,
      fetchChannelMemberDevices,
      listMembers: (serverId) => listMembers<ChatMember>(serverId),
      fetchMyRole,
    },
    cache: { readChannelCache, replaceChannelCache, deleteChannelCacheRow },
    forgetDecrypted: deleteDecrypted,
  };
}
