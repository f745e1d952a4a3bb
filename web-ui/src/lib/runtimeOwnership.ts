// Runtime ownership holders. Only the stop hook that sign-out needs exists so far.

let poll: ReturnType<typeof setInterval> | null = null;

export function stopOwnershipPoll(): void {
	if (poll !== null) clearInterval(poll);
	poll = null;
}
