// Call peers written only against the standard WebRTC and media API, evaluated the same way in
// headless Chromium and in the desktop window; a page may hold several (a mesh), sharing one
// microphone. Signalling goes through an outbox that the test relays; offer collisions follow the
// polite/impolite rule (the polite side rolls back). Everything it needs lives inside the
// function: it is sent to the page as text.

export interface PeerOptions {
  polite: boolean;
  video: boolean;
  /** Send a loud square-wave tone made with web audio instead of the microphone (Chromium). */
  tone?: boolean;
  iceServers?: RTCIceServer[];
  /** Gather relayed candidates only, so the call goes through a TURN relay or not at all. */
  relayOnly?: boolean;
}

export function installPeerHarness(): void {
  const pageMedia = new Map<string, Promise<MediaStream>>();
  const create = () => {
    type Message = { description?: RTCSessionDescriptionInit; candidate?: RTCIceCandidateInit };
    interface Remote {
      kind: string;
      streams: string[];
      track: MediaStreamTrack;
      stream: MediaStream | null;
    }
    const state = {
      outbox: [] as Message[],
      log: [] as string[],
      remotes: [] as Remote[],
      pc: null as RTCPeerConnection | null,
      polite: false,
      makingOffer: false,
      pending: [] as RTCIceCandidateInit[],
      local: null as MediaStream | null,
      screen: null as { stream: MediaStream; sender: RTCRtpSender } | null,
      endOfCandidates: 0,
      candidateTypes: new Set<string>(),
    };
    const send = (message: Message) => state.outbox.push(JSON.parse(JSON.stringify(message)));
    const describe = (d: RTCSessionDescription | null) => ({ type: d!.type, sdp: d!.sdp });

    async function toneStream(): Promise<MediaStream> {
      const context = new AudioContext();
      const oscillator = context.createOscillator();
      oscillator.type = 'square';
      oscillator.frequency.value = 440;
      const gain = context.createGain();
      gain.gain.value = 0.3;
      const destination = context.createMediaStreamDestination();
      oscillator.connect(gain).connect(destination);
      oscillator.start();
      return destination.stream;
    }

    const api = {
      state,
      async start(options: PeerOptions) {
        state.polite = options.polite;
        const pc = new RTCPeerConnection({
          iceServers: options.iceServers ?? [],
          iceTransportPolicy: options.relayOnly ? 'relay' : 'all',
        });
        state.pc = pc;
        pc.onicecandidate = (event) => {
          if (event.candidate) {
            send({ candidate: event.candidate.toJSON() });
            const type = / typ (\w+)/.exec(event.candidate.candidate)?.[1];
            if (type) state.candidateTypes.add(type);
          } else state.endOfCandidates += 1;
        };
        pc.ontrack = (event) => {
          state.remotes.push({
            kind: event.track.kind,
            streams: event.streams.map((s) => s.id),
            track: event.track,
            stream: event.streams[0] ?? null,
          });
        };
        pc.onconnectionstatechange = () => state.log.push(`connection:${pc.connectionState}`);
        // One capture per page and kind of media, shared by every connection, as a mesh does.
        const key = JSON.stringify([options.video, options.tone]);
        if (!pageMedia.has(key)) {
          pageMedia.set(
            key,
            (async () => {
              const wanted = { audio: !options.tone, video: options.video };
              const media =
                wanted.audio || wanted.video ? await navigator.mediaDevices.getUserMedia(wanted) : new MediaStream();
              if (options.tone) for (const track of (await toneStream()).getTracks()) media.addTrack(track);
              return media;
            })(),
          );
        }
        const media = await pageMedia.get(key)!;
        state.local = media;
        for (const track of media.getTracks()) pc.addTrack(track, media);
      },
      async negotiate() {
        const pc = state.pc!;
        state.makingOffer = true;
        try {
          await pc.setLocalDescription(await pc.createOffer());
          send({ description: describe(pc.localDescription) });
        } finally {
          state.makingOffer = false;
        }
      },
      async receive(message: Message) {
        const pc = state.pc!;
        if (pc.signalingState === 'closed') return; // late signalling after hanging up
        if (message.description) {
          const offer = message.description.type === 'offer';
          const collision = offer && (state.makingOffer || pc.signalingState !== 'stable');
          if (collision && !state.polite) {
            state.log.push('ignored-offer');
            return;
          }
          if (collision) {
            state.log.push('rollback');
            await Promise.all([
              pc.setLocalDescription({ type: 'rollback' }),
              pc.setRemoteDescription(message.description),
            ]);
          } else {
            await pc.setRemoteDescription(message.description);
          }
          for (const candidate of state.pending.splice(0)) await pc.addIceCandidate(candidate);
          if (offer) {
            await pc.setLocalDescription(await pc.createAnswer());
            send({ description: describe(pc.localDescription) });
          }
        } else if (message.candidate) {
          if (pc.remoteDescription) await pc.addIceCandidate(message.candidate);
          else state.pending.push(message.candidate);
        }
      },
      drain(): Message[] {
        return state.outbox.splice(0);
      },
      async shareScreen() {
        const stream = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: false });
        const sender = state.pc!.addTrack(stream.getVideoTracks()[0], stream);
        state.screen = { stream, sender };
      },
      stopScreen() {
        if (!state.screen) return;
        state.screen.stream.getTracks().forEach((track) => track.stop());
        state.pc!.removeTrack(state.screen.sender);
        state.screen = null;
      },
      setAudioEnabled(enabled: boolean) {
        for (const track of state.local!.getAudioTracks()) track.enabled = enabled;
      },
      /** An analyser over remote `index` as speaking detection builds it (`smoothing` as web audio's). */
      listen(index: number, smoothing = 0.8) {
        const remote = state.remotes[index];
        const stream = remote.stream ?? new MediaStream([remote.track]);
        // Chromium's web audio gets no samples from a received stream that no media element plays.
        const element = new Audio();
        element.muted = true;
        element.srcObject = stream;
        void element.play().catch(() => undefined);
        const context = new AudioContext();
        const analyser = context.createAnalyser();
        analyser.fftSize = 512;
        analyser.smoothingTimeConstant = smoothing;
        context.createMediaStreamSource(stream).connect(analyser);
        const data = new Uint8Array(analyser.frequencyBinCount);
        return {
          /** The mean of the byte frequency data, as speaking detection computes it. */
          mean(): number {
            analyser.getByteFrequencyData(data);
            return data.reduce((sum, value) => sum + value, 0) / data.length;
          },
          async close() {
            await context.close();
            element.srcObject = null;
          },
        };
      },
      /** Highest mean of the analyser's byte frequency data over `ms`. */
      async loudness(index: number, ms: number): Promise<number> {
        const listener = api.listen(index);
        let highest = 0;
        const end = Date.now() + ms;
        while (Date.now() < end) {
          await new Promise((resolve) => setTimeout(resolve, 50));
          highest = Math.max(highest, listener.mean());
        }
        await listener.close();
        return highest;
      },
      /** Whether a video element showing remote `index` gets pictures within `ms`. */
      async showsVideo(index: number, ms: number): Promise<boolean> {
        const remote = state.remotes[index];
        const video = document.createElement('video');
        video.autoplay = true;
        video.muted = true;
        document.body.append(video);
        video.srcObject = remote.stream ?? new MediaStream([remote.track]);
        void video.play().catch(() => undefined);
        const end = Date.now() + ms;
        let shown = false;
        while (!shown && Date.now() < end) {
          await new Promise((resolve) => setTimeout(resolve, 100));
          shown = video.videoWidth > 0;
        }
        video.srcObject = null;
        video.remove();
        return shown;
      },
      summary() {
        const pc = state.pc;
        return {
          connection: pc?.connectionState,
          signaling: pc?.signalingState,
          remotes: state.remotes.map((r) => ({
            kind: r.kind,
            streams: r.streams,
            live: r.track.readyState === 'live',
            muted: r.track.muted,
          })),
          log: state.log,
          endOfCandidates: state.endOfCandidates,
          candidateTypes: [...state.candidateTypes],
        };
      },
      close() {
        state.pc?.close();
        state.local?.getTracks().forEach((track) => track.stop());
      },
    };
    return api;
  };
  const peers: Record<string, ReturnType<typeof create>> = {};
  Object.assign(globalThis, { __peers: peers, __newPeer: (key: string) => (peers[key] = create()) });
}

export type PeerSummary = {
  connection: string;
  signaling: string;
  remotes: { kind: string; streams: string[]; live: boolean; muted: boolean }[];
  log: string[];
  endOfCandidates: number;
  /** The kinds of candidates this side gathered ("host", "srflx", "relay"). */
  candidateTypes: string[];
};
