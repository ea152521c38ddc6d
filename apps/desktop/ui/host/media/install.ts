// Installs the standard WebRTC and media API over the native media service, only where the web
// engine has none (the desktop window); in a browser nothing changes.
import { hostBridge } from '../bridge';
import { installAudioContext } from './audio';
import { nativeMediaDevices } from './devices';
import { patchMediaElements } from './elements';
import { startMediaEvents } from './native';
import { NativeRTCIceCandidate, NativeRTCPeerConnection, NativeRTCSessionDescription } from './peer-connection';
import { NativeMediaStream, NativeMediaStreamTrack } from './tracks';

function define(name: string, value: unknown): void {
  Object.defineProperty(globalThis, name, {
    value,
    configurable: true,
    writable: true,
  });
}

/** True when the native layer was installed. */
export function installNativeMedia(): boolean {
  if (typeof (globalThis as { RTCPeerConnection?: unknown }).RTCPeerConnection !== 'undefined') return false;
  if (!hostBridge()) return false;
  define('RTCPeerConnection', NativeRTCPeerConnection);
  define('RTCSessionDescription', NativeRTCSessionDescription);
  define('RTCIceCandidate', NativeRTCIceCandidate);
  define('MediaStream', NativeMediaStream);
  define('MediaStreamTrack', NativeMediaStreamTrack);
  Object.defineProperty(navigator, 'mediaDevices', {
    value: nativeMediaDevices(),
    configurable: true,
  });
  patchMediaElements();
  installAudioContext();
  // A reload leaves the previous page's calls and devices open in the host: release them now.
  startMediaEvents().catch((error: unknown) => console.warn('Failed to start the native media service:', error));
  return true;
}
