// Epoch clock hooks that sign-out calls. The clock itself arrives with the compute pages.

export function stopClock(): void {}
export function stopClockSync(): void {}
export function stopActivityMonitorSync(): void {}
export function clearEpochProgress(): void {}
export function resetClock(): void {}
