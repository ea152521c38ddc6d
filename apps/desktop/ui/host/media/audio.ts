// Audio analysis of native streams: AudioContext.createMediaStreamSource(nativeStream) connected to
// an AnalyserNode makes the native service analyse the stream's audio track with the analyser's
// settings (the web audio algorithm) and hand the newest frame over; the analyser's
// getByteFrequencyData and getFloatFrequencyData read that frame.
import { decodeBase64, mediaCall, onMediaEvent } from './native';
import { NativeMediaStream } from './tracks';

interface AnalyserSettings {
  fftSize: number;
  smoothingTimeConstant: number;
  minDecibels: number;
  maxDecibels: number;
  frequencyBinCount?: number;
  getByteFrequencyData(array: Uint8Array): void;
  getFloatFrequencyData(array: Float32Array): void;
}

const latestFrames = new Map<string, Uint8Array>();
const analysersOfContext = new WeakMap<object, Set<Promise<string>>>();

onMediaEvent('analyser', (event) => latestFrames.set(String(event.analyser), decodeBase64(String(event.data))));

function stopAnalyser(analyser: Promise<string>): void {
  void analyser
    .then((id) => {
      latestFrames.delete(id);
      return mediaCall('analyser_stop', { analyser: id });
    })
    .catch(() => undefined);
}

/** The source node for a native stream; only its connection to an analyser has an effect. */
export class NativeMediaStreamSourceNode {
  private readonly analysers = new Set<Promise<string>>();

  constructor(
    readonly context: object,
    readonly mediaStream: NativeMediaStream,
  ) {}

  connect<T>(destination: T): T {
    const track = this.mediaStream.getAudioTracks()[0];
    const node = destination as unknown as AnalyserSettings;
    if (!track || typeof node?.getByteFrequencyData !== 'function') return destination;
    const analyser = mediaCall<{ analyser: string }>('analyser_start', {
      track: track.id,
      fftSize: node.fftSize,
      smoothingTimeConstant: node.smoothingTimeConstant,
      minDecibels: node.minDecibels,
      maxDecibels: node.maxDecibels,
    }).then(({ analyser }) => analyser);
    analyser.catch((error: unknown) => console.warn('Failed to analyse a media stream:', error));
    this.analysers.add(analyser);
    let contextAnalysers = analysersOfContext.get(this.context);
    if (!contextAnalysers) analysersOfContext.set(this.context, (contextAnalysers = new Set()));
    contextAnalysers.add(analyser);
    readFramesInto(node, analyser);
    return destination;
  }

  disconnect(): void {
    for (const analyser of this.analysers) stopAnalyser(analyser);
    this.analysers.clear();
  }
}

// Gives this analyser instance readers of the native frames (zeros until the first frame).
function readFramesInto(node: AnalyserSettings, analyser: Promise<string>): void {
  let id: string | null = null;
  void analyser.then((value) => (id = value)).catch(() => undefined);
  const frame = () => (id ? latestFrames.get(id) : undefined);
  node.getByteFrequencyData = (array: Uint8Array) => {
    const data = frame();
    array.fill(0);
    if (data) array.set(data.subarray(0, array.length));
  };
  node.getFloatFrequencyData = (array: Float32Array) => {
    const data = frame();
    const range = node.maxDecibels - node.minDecibels;
    for (let i = 0; i < array.length; i += 1) {
      array[i] = data && i < data.length ? node.minDecibels + (data[i] / 255) * range : -Infinity;
    }
  };
}

/** An analyser node whose data comes from the native service once a native stream is connected. */
class NativeAnalyserNode implements AnalyserSettings {
  fftSize = 2048;
  smoothingTimeConstant = 0.8;
  minDecibels = -100;
  maxDecibels = -30;

  get frequencyBinCount(): number {
    return this.fftSize / 2;
  }

  getByteFrequencyData(array: Uint8Array): void {
    array.fill(0);
  }

  getFloatFrequencyData(array: Float32Array): void {
    array.fill(-Infinity);
  }

  connect<T>(destination: T): T {
    return destination;
  }

  disconnect(): void {}
}

/** The page's audio context: sources of native streams and analysers. */
class NativeAudioContext {
  state: AudioContextState = 'running';
  readonly sampleRate = 48000;

  createMediaStreamSource(stream: NativeMediaStream): NativeMediaStreamSourceNode {
    return new NativeMediaStreamSourceNode(this, stream);
  }

  createAnalyser(): NativeAnalyserNode {
    return new NativeAnalyserNode();
  }

  async resume(): Promise<void> {}

  async close(): Promise<void> {
    this.state = 'closed';
    closeAnalysers(this);
  }
}

function closeAnalysers(context: object): void {
  for (const analyser of analysersOfContext.get(context) ?? []) stopAnalyser(analyser);
  analysersOfContext.delete(context);
}

/**
 * Supplies the page's audio context. Call audio here is native, so the engine's own web audio could
 * neither read it nor play it; and it depends on a sound server the desktop may lack (its contexts
 * can then wait forever to start or close). The page's one use of web audio, analysing call audio,
 * runs on the native service instead.
 */
export function installAudioContext(): void {
  Object.defineProperty(globalThis, 'AudioContext', { value: NativeAudioContext, configurable: true, writable: true });
  Object.defineProperty(globalThis, 'AnalyserNode', { value: NativeAnalyserNode, configurable: true, writable: true });
}
