// Compute lifecycle holders. Only the stop hook that sign-out needs exists so
// far; the 2-second poll arrives with the compute pages.

let poll: ReturnType<typeof setInterval> | null = null;

export function stopComputeStatePoll(): void {
	if (poll !== null) clearInterval(poll);
	poll = null;
}
