// Epoch clock hooks. The clock itself arrives with the compute pages; until
// then starting it does nothing and every stop is already done.

export function stopClock(): void {}
export function stopClockSync(): void {}
export function stopActivityMonitorSync(): void {}
export function clearEpochProgress(): void {}
export function resetClock(): void {}
/** Resets the clock's timer state before the compute polls start. */
export function resetTimerState(): void {}
/** Starts the epoch clock for a worker; answers a function that stops it. */
export function resumeSync(_workerId: string): () => void {
	return stopSync;
}
export function stopSync(): void {}
