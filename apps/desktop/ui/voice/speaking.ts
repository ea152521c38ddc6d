// Who is speaking: each remote stream gets its own audio context with an analyser (not connected
// to any output; playback goes through the audio element), read once per displayed frame. The
// callback hears only changes, so a steady talker costs no store traffic.
import { SPEAKING_FFT_SIZE } from './constants';
import { isSpeaking } from './voiceRules';

export interface FrameClock {
  requestFrame(callback: () => void): number;
  cancelFrame(handle: number): void;
}

export interface SpeakingMonitor {
  stop(): void;
}

/** Null when the stream has no audio or the analyser could not be set up. */
export function startSpeakingMonitor(
  stream: MediaStream,
  media: { createAudioContext(): AudioContext },
  clock: FrameClock,
  onChange: (speaking: boolean) => void,
): SpeakingMonitor | null {
  if (stream.getAudioTracks().length === 0) return null;
  let context: AudioContext | null = null;
  try {
    context = media.createAudioContext();
    const source = context.createMediaStreamSource(stream);
    const analyser = context.createAnalyser();
    analyser.fftSize = SPEAKING_FFT_SIZE;
    source.connect(analyser);
    void Promise.resolve(context.resume?.()).catch(() => undefined);
    const bins = new Uint8Array(analyser.frequencyBinCount);
    let previous = false;
    let handle = 0;
    const frame = () => {
      analyser.getByteFrequencyData(bins);
      const speaking = isSpeaking(bins);
      if (speaking !== previous) {
        previous = speaking;
        onChange(speaking);
      }
      handle = clock.requestFrame(frame);
    };
    handle = clock.requestFrame(frame);
    const opened = context;
    return {
      stop() {
        clock.cancelFrame(handle);
        Promise.resolve(opened.close()).catch(() => undefined);
      },
    };
  } catch (error) {
    console.warn('Failed to set up speaking detection:', error);
    if (context) Promise.resolve(context.close()).catch(() => undefined);
    return null;
  }
}
