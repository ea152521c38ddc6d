// The page's one call engine over the real gateway, media devices and WebRTC, and the stores the
// overlay reads. The shell registers its handlers once at start-up.
import { getStoredUser } from '../core/api';
import { gateway } from '../core/gateway';
import { registerCallStarter } from '../conversations/callEntry';
import { fetchIceServers } from '../rtc/iceServers';
import { CallEngine } from './callEngine';

export const callEngine = new CallEngine({
  gateway,
  // Read at each use: the desktop window installs its media layer when the page starts.
  media: {
    getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    getDisplayMedia: (options) => navigator.mediaDevices.getDisplayMedia(options),
  },
  fetchIceServers,
  createPeerConnection: (configuration) => new RTCPeerConnection(configuration),
  streamOf: (track) => new MediaStream([track]),
  ownUsername: () => getStoredUser()?.username ?? '',
  clock: {
    setTimeout: (run, ms) => setTimeout(run, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
  },
});

export const {
  callState,
  callLocalStream,
  callRemoteStream,
  callMicMuted,
  callCameraOff,
  callLocalScreen,
  callSharingScreen,
  callRemoteScreen,
  callPeerSharing,
} = callEngine.stores;

/** Subscribes the call signalling and lets the conversation header start calls; once per page. */
export function registerCallHandlers(): void {
  callEngine.registerCallHandlers();
  registerCallStarter(({ userId, username, withVideo }) => void callEngine.startCall(userId, username, withVideo));
}
