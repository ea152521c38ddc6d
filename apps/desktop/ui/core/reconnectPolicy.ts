// How long the gateway waits before each attempt to get its connection back. The first attempts
// come quickly and evenly spaced; later ones at a capped interval with a random share taken off,
// so that the clients of a restarted server do not all return at the same instant. There is no
// last attempt: a signed-in page keeps trying for as long as it is open.
import {
  GATEWAY_RECONNECT_CAP_MS,
  GATEWAY_RECONNECT_JITTER,
  GATEWAY_RECONNECT_STEP_MS,
  GATEWAY_STEPPED_ATTEMPTS,
} from './constants';

/** The wait before attempt `attempt` (counted from 1 since the last open); `random` is in [0, 1). */
export function reconnectDelay(attempt: number, random: number): number {
  if (attempt <= GATEWAY_STEPPED_ATTEMPTS) return GATEWAY_RECONNECT_STEP_MS * attempt;
  return Math.round(GATEWAY_RECONNECT_CAP_MS * (1 - GATEWAY_RECONNECT_JITTER * random));
}
