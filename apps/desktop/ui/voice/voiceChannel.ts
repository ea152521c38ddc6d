// The page's one voice engine, on the page's gateway, REST helper and media facilities.
import { getStoredUser } from '../core/api';
import { gateway } from '../core/gateway';
import { fetchIceServers } from '../rtc/iceServers';
import { voiceApi } from './voiceApi';
import { createVoiceEngine } from './voiceEngine';

export const {
  voiceState,
  voiceParticipants,
  voiceLinks,
  voiceRosters,
  voiceMuted,
  voiceDeafened,
  registerVoiceHandlers,
  loadVoiceRosters,
  joinVoiceChannel,
  leaveVoiceChannel,
  toggleVoiceMute,
  toggleVoiceDeafen,
} = createVoiceEngine({
  api: voiceApi,
  gateway,
  media: {
    getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    createPeerConnection: (configuration) => new RTCPeerConnection(configuration),
    createAudioElement: () => new Audio(),
    createAudioContext: () => new AudioContext(),
  },
  iceServers: fetchIceServers,
  clock: {
    requestFrame: (callback) => requestAnimationFrame(callback),
    cancelFrame: (handle) => cancelAnimationFrame(handle),
  },
  selfId: () => getStoredUser()?.id ?? null,
});
