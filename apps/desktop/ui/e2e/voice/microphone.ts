// A microphone for Chromium's fake capture device: a loop of broadband sound (noise over a low
// hum), loud enough in every frequency band to read as speech to the voice channel's analyser.
import { writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

const SAMPLE_RATE = 48_000;

export async function writeVoiceLoop(seconds = 2): Promise<string> {
  const samples = SAMPLE_RATE * seconds;
  const data = Buffer.alloc(samples * 2);
  let seed = 12345;
  for (let i = 0; i < samples; i += 1) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const noise = seed / 0x7fffffff - 0.5;
    const hum = Math.sin((2 * Math.PI * 180 * i) / SAMPLE_RATE);
    data.writeInt16LE(Math.round((0.35 * noise + 0.25 * hum) * 32767), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8);
  header.write('fmt ', 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(SAMPLE_RATE, 24);
  header.writeUInt32LE(SAMPLE_RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  const file = path.join(os.tmpdir(), `tesmora-voice-${process.pid}.wav`);
  await writeFile(file, Buffer.concat([header, data]));
  return file;
}
