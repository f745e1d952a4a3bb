import { readable } from 'svelte/store';

// Runtime ownership holders. The arbitration read arrives with the compute
// pages; until then nothing is owned elsewhere.

let poll: ReturnType<typeof setInterval> | null = null;

export type Ownership = 'unknown' | 'ownedHere' | 'workingElsewhere' | 'free';

export const runtimeOwnership = readable<Ownership>('unknown');
/** Words for a node that runs elsewhere, when there are any. */
export const runtimeOwnershipLabel = readable<string | null>(null);

/** Starts the runtime-ownership poll; answers a function that stops it. */
export function startRuntimeOwnershipPoll(): () => void {
	return stopOwnershipPoll;
}

export function stopOwnershipPoll(): void {
	if (poll !== null) clearInterval(poll);
	poll = null;
}
