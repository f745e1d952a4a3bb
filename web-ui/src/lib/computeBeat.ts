// The Start button and the link light pulse together, on wall-clock time.

export const BEAT_MS = 5500;

/** Milliseconds left to the next multiple of the period. */
export function beatPhase(nowMs: number = Date.now()): number {
	return (BEAT_MS - (nowMs % BEAT_MS)) % BEAT_MS;
}
