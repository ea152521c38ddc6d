// navigator.mediaDevices over native capture: microphone, camera and screen.
import { mediaCall } from './native';
import { NativeMediaStream, NativeMediaStreamTrack, type NativeTrackInfo } from './tracks';

interface CaptureReply {
  stream: string;
  tracks: NativeTrackInfo[];
}

function toStream(reply: CaptureReply): NativeMediaStream {
  return new NativeMediaStream(
    reply.tracks.map((info) => new NativeMediaStreamTrack(info)),
    reply.stream,
  );
}

export async function getUserMedia(constraints: MediaStreamConstraints = {}): Promise<NativeMediaStream> {
  const { audio = false, video = false } = constraints;
  if (!audio && !video) throw new TypeError('At least one of audio and video must be requested');
  return toStream(await mediaCall<CaptureReply>('get_user_media', { audio, video }));
}

export async function getDisplayMedia(constraints: DisplayMediaStreamOptions = {}): Promise<NativeMediaStream> {
  if (constraints.video === false) throw new TypeError('Screen capture needs video');
  return toStream(await mediaCall<CaptureReply>('get_display_media', { video: true }));
}

export async function enumerateDevices(): Promise<MediaDeviceInfo[]> {
  return [];
}

/** The mediaDevices object the page sees. */
export function nativeMediaDevices(): Pick<MediaDevices, 'getUserMedia' | 'getDisplayMedia' | 'enumerateDevices'> &
  EventTarget {
  const devices = new EventTarget();
  return Object.assign(devices, {
    getUserMedia: getUserMedia as unknown as MediaDevices['getUserMedia'],
    getDisplayMedia: getDisplayMedia as unknown as MediaDevices['getDisplayMedia'],
    enumerateDevices: enumerateDevices,
  });
}
