// Remote ICE candidates that arrive before the connection has the remote description they belong
// to wait here, in arrival order, and are added right after that description is applied.
// Candidates of a description that has since been replaced (a peer that started over, a yielded
// offer) name another username fragment and are dropped instead of failing the connection.

/** The part of a peer connection the queue needs. */
export interface CandidateTarget {
  readonly remoteDescription: { readonly sdp?: string } | null;
  addIceCandidate(candidate: RTCIceCandidateInit): Promise<void>;
}

/** The username fragments a session description announces ("a=ice-ufrag:" lines). */
export function iceUsernameFragments(sdp: string): string[] {
  return [...sdp.matchAll(/^a=ice-ufrag:(\S+)/gm)].map((match) => match[1]);
}

/** False only when the candidate names a fragment the description does not announce. */
export function candidateBelongsTo(candidate: RTCIceCandidateInit, sdp: string | undefined): boolean {
  if (!candidate.usernameFragment || !sdp) return true;
  const fragments = iceUsernameFragments(sdp);
  return fragments.length === 0 || fragments.includes(candidate.usernameFragment);
}

async function addTo(target: CandidateTarget, candidate: RTCIceCandidateInit): Promise<void> {
  if (!candidateBelongsTo(candidate, target.remoteDescription?.sdp)) return;
  try {
    await target.addIceCandidate(candidate);
  } catch (error) {
    // One unusable candidate must not keep the others from being tried.
    console.warn('Failed to add an ICE candidate:', error);
  }
}

export class CandidateQueue {
  private pending: RTCIceCandidateInit[] = [];

  /** Adds at once when the target has its remote description, else keeps it for `flush`. */
  async receive(target: CandidateTarget | null | undefined, candidate: RTCIceCandidateInit): Promise<void> {
    if (target?.remoteDescription) await addTo(target, candidate);
    else this.pending.push(candidate);
  }

  /** Adds the kept candidates in arrival order and forgets them. */
  async flush(target: CandidateTarget): Promise<void> {
    const kept = this.pending;
    this.pending = [];
    for (const candidate of kept) await addTo(target, candidate);
  }

  clear(): void {
    this.pending = [];
  }

  get size(): number {
    return this.pending.length;
  }
}
