import { readable } from 'svelte/store';

// Compute lifecycle holders. The 2-second poll and its readings arrive with
// the compute pages; until then the holders read "not running" and the
// starters only keep their shape.

let poll: ReturnType<typeof setInterval> | null = null;

/** Whether the node runs on this device. */
export const computeIsRunning = readable(false);
/** The person's own Start or Stop is in progress. */
export const computeBusy = readable(false);
/** The pause reason's words, when the node is paused. */
export const computePauseLabel = readable<string | null>(null);

/** Starts the compute-state poll; answers a function that stops it. */
export function startComputeLifecyclePoll(): () => void {
	return stopComputeStatePoll;
}

export function stopComputeStatePoll(): void {
	if (poll !== null) clearInterval(poll);
	poll = null;
}
