// What a page sends and receives, watched from outside the client: installed before the page's
// own scripts, it notes the microphone streams the page was given, the remote streams its peer
// connections received and the audio elements it created, and measures a received stream's
// level with an analyser of its own.

export interface VoiceProbe {
  /** Id of the newest microphone stream, which the far side's received stream carries. */
  micId(): string | null;
  /** Mean analyser level (0–255) of the newest live received stream with that id, over `ms`; -1 when none. */
  level(streamId: string, ms: number): Promise<number>;
  /** Levels of every live received stream, one per far participant. */
  levels(ms: number): Promise<number[]>;
  /** Muted flags of the audio elements currently playing a stream. */
  outputsMuted(): boolean[];
  /** Peer connections not closed. */
  openConnections(): number;
  /** Closes every peer connection behind the page's back: to the far sides, its network is gone. */
  cutConnections(): void;
}

export const probeScript = `(() => {
  const received = [];
  const connections = [];
  const microphones = [];
  const elements = [];
  const PeerConnection = globalThis.RTCPeerConnection;
  globalThis.RTCPeerConnection = class extends PeerConnection {
    constructor(...args) {
      super(...args);
      connections.push(this);
      this.addEventListener('track', (event) => { if (event.streams[0]) received.push(event.streams[0]); });
    }
  };
  const devices = navigator.mediaDevices;
  const getUserMedia = devices.getUserMedia.bind(devices);
  devices.getUserMedia = async (constraints) => {
    const stream = await getUserMedia(constraints);
    microphones.push(stream);
    return stream;
  };
  const NativeAudio = globalThis.Audio;
  globalThis.Audio = function (...args) {
    const element = new NativeAudio(...args);
    elements.push(element);
    return element;
  };
  const live = () => {
    const byId = new Map();
    for (const stream of received) if (stream.getAudioTracks().some((t) => t.readyState === 'live')) byId.set(stream.id, stream);
    return [...byId.values()];
  };
  async function measure(stream, ms) {
    const context = new AudioContext();
    await context.resume();
    const analyser = context.createAnalyser();
    analyser.fftSize = 512;
    context.createMediaStreamSource(stream).connect(analyser);
    const bins = new Uint8Array(analyser.frequencyBinCount);
    let total = 0;
    let count = 0;
    const end = performance.now() + ms;
    while (performance.now() < end) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      analyser.getByteFrequencyData(bins);
      total += bins.reduce((sum, value) => sum + value, 0) / bins.length;
      count += 1;
    }
    await context.close();
    return count ? total / count : 0;
  }
  globalThis.__voiceProbe = {
    micId: () => (microphones.length ? microphones[microphones.length - 1].id : null),
    async level(streamId, ms) {
      const stream = live().filter((s) => s.id === streamId).pop();
      return stream ? measure(stream, ms) : -1;
    },
    levels: (ms) => Promise.all(live().map((stream) => measure(stream, ms))),
    openConnections: () => connections.filter((pc) => pc.signalingState !== 'closed').length,
    cutConnections: () => connections.forEach((pc) => pc.close()),
    outputsMuted: () => elements.filter((element) => element.srcObject).map((element) => element.muted),
  };
})();`;
