// MediaStreamTrack and MediaStream over native tracks: a track is a handle on a native capture or
// a received track; enabling, stopping and ending go through the service.
import { defineEventHandlers, eventWith } from './event-handlers';
import { domError, mediaCall, onMediaEvent } from './native';

export interface NativeTrackInfo {
  id: string;
  kind: 'audio' | 'video';
  label: string;
}

const liveTracks = new Map<string, NativeMediaStreamTrack>();

type Handler = ((event: Event) => void) | null;

export class NativeMediaStreamTrack extends EventTarget {
  declare onended: Handler;
  declare onmute: Handler;
  declare onunmute: Handler;
  readonly id: string;
  readonly kind: 'audio' | 'video';
  readonly label: string;
  contentHint = '';
  muted = false;
  readyState: MediaStreamTrackState = 'live';
  private on = true;

  constructor(info: NativeTrackInfo) {
    super();
    this.id = info.id;
    this.kind = info.kind;
    this.label = info.label;
    liveTracks.set(this.id, this);
  }

  /** A disabled track keeps flowing as silence or black frames. */
  get enabled(): boolean {
    return this.on;
  }

  set enabled(value: boolean) {
    this.on = Boolean(value);
    if (this.readyState === 'live') {
      mediaCall('track_set_enabled', {
        track: this.id,
        enabled: this.on,
      }).catch(() => undefined);
    }
  }

  /** Releases the device (or the received track); no "ended" event, as in browsers. */
  stop(): void {
    if (this.readyState === 'ended') return;
    this.readyState = 'ended';
    liveTracks.delete(this.id);
    mediaCall('track_stop', { track: this.id }).catch(() => undefined);
  }

  /** The platform ended the track (device gone, screen capture stopped, connection closed). */
  endFromPlatform(): void {
    if (this.readyState === 'ended') return;
    this.readyState = 'ended';
    liveTracks.delete(this.id);
    this.dispatchEvent(new Event('ended'));
  }

  setMuted(muted: boolean): void {
    if (this.muted === muted) return;
    this.muted = muted;
    this.dispatchEvent(new Event(muted ? 'mute' : 'unmute'));
  }

  getSettings(): MediaTrackSettings {
    return {};
  }

  getConstraints(): MediaTrackConstraints {
    return {};
  }

  getCapabilities(): MediaTrackCapabilities {
    return {};
  }

  async applyConstraints(): Promise<void> {}

  clone(): never {
    throw domError('NotSupportedError', 'Native tracks cannot be cloned');
  }
}
defineEventHandlers(NativeMediaStreamTrack.prototype, ['ended', 'mute', 'unmute']);

export function trackById(id: string): NativeMediaStreamTrack | undefined {
  return liveTracks.get(id);
}

let streamCounter = 0;

export class NativeMediaStream extends EventTarget {
  declare onaddtrack: Handler;
  declare onremovetrack: Handler;
  readonly id: string;
  private readonly tracks: NativeMediaStreamTrack[] = [];

  constructor(source?: NativeMediaStream | readonly NativeMediaStreamTrack[], id?: string) {
    super();
    this.id = id ?? globalThis.crypto?.randomUUID?.() ?? `stream-${(streamCounter += 1)}`;
    const tracks = source instanceof NativeMediaStream ? source.getTracks() : (source ?? []);
    for (const track of tracks) this.addTrack(track);
  }

  get active(): boolean {
    return this.tracks.some((track) => track.readyState === 'live');
  }

  getTracks(): NativeMediaStreamTrack[] {
    return [...this.tracks];
  }

  getAudioTracks(): NativeMediaStreamTrack[] {
    return this.tracks.filter((track) => track.kind === 'audio');
  }

  getVideoTracks(): NativeMediaStreamTrack[] {
    return this.tracks.filter((track) => track.kind === 'video');
  }

  getTrackById(id: string): NativeMediaStreamTrack | null {
    return this.tracks.find((track) => track.id === id) ?? null;
  }

  addTrack(track: NativeMediaStreamTrack): void {
    if (!this.tracks.includes(track)) this.tracks.push(track);
  }

  removeTrack(track: NativeMediaStreamTrack): void {
    const index = this.tracks.indexOf(track);
    if (index >= 0) this.tracks.splice(index, 1);
  }

  clone(): NativeMediaStream {
    return new NativeMediaStream(this);
  }

  /** A track the far side added to or took from this stream (fires the stream's own event). */
  notifyTrack(type: 'addtrack' | 'removetrack', track: NativeMediaStreamTrack): void {
    if (type === 'addtrack') this.addTrack(track);
    else this.removeTrack(track);
    this.dispatchEvent(eventWith(type, { track }));
  }
}
defineEventHandlers(NativeMediaStream.prototype, ['addtrack', 'removetrack']);

// Native track events: "ended" when the platform or a closed connection ends a track, "mute" when
// the far side stops sending on it (its streams lose it, as in browsers).
const streamsOfTrack = new WeakMap<NativeMediaStreamTrack, Set<NativeMediaStream>>();

export function rememberStream(track: NativeMediaStreamTrack, stream: NativeMediaStream): void {
  let set = streamsOfTrack.get(track);
  if (!set) streamsOfTrack.set(track, (set = new Set()));
  set.add(stream);
}

onMediaEvent('track', (event) => {
  const track = trackById(String(event.track));
  if (!track) return;
  if (event.type === 'ended') {
    track.endFromPlatform();
  } else if (event.type === 'mute') {
    track.setMuted(true);
    for (const stream of streamsOfTrack.get(track) ?? []) stream.notifyTrack('removetrack', track);
    streamsOfTrack.delete(track);
  }
});
