import { readable, type Readable } from 'svelte/store';

export const REVEAL_MS = 400;

/** True for 400 ms each time `loading` turns from true to false. */
export function reveal(loading: Readable<boolean>): Readable<boolean> {
	return readable(false, (set) => {
		let was: boolean | undefined;
		let timer: ReturnType<typeof setTimeout> | undefined;
		const stop = loading.subscribe((now) => {
			if (was === true && now === false) {
				set(true);
				clearTimeout(timer);
				timer = setTimeout(() => set(false), REVEAL_MS);
			}
			was = now;
		});
		return () => {
			stop();
			clearTimeout(timer);
		};
	});
}

// ---- the weekly cycle ------------------------------------------------------------
// Every Wednesday at 18:00 UTC a cycle of 42 four-hour epochs begins; the
// first began on 2025-12-10.

export const CYCLE_WORDS = 'Wednesday at 18:00 UTC';
export const EPOCH_SECONDS = 14400;
export const EPOCHS_PER_CYCLE = 42;
export const FIRST_CYCLE_MS = Date.UTC(2025, 11, 10, 18, 0, 0, 0);
export const LOW_UPTIME = 80;
const EPOCH_MS = EPOCH_SECONDS * 1000;

/** Start of the cycle that holds `now`. */
export function cycleWeekStart(now: Date = new Date()): Date {
	let d = now.getUTCDay() - 3;
	if (d < 0) d += 7;
	if (d === 0 && now.getUTCHours() < 18) d = 7;
	return new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() - d, 18, 0, 0, 0));
}

/** Start of the cycle after the one that holds `now`. */
export const nextCycleStart = (now: Date = new Date()) => new Date(cycleWeekStart(now).getTime() + 7 * 86400000);

/** Whole epochs since the cycle began, at most 42. */
export function elapsedEpochs(now: Date = new Date()): number {
	return Math.min(EPOCHS_PER_CYCLE, Math.floor((now.getTime() - cycleWeekStart(now).getTime()) / EPOCH_MS));
}

export function uptimePercent(r: { weeklyEpochAccumulator?: number | null; weeklySecondsAccumulator?: number | null; now?: Date }): number | null {
	const now = r.now ?? new Date();
	if (now.getTime() < FIRST_CYCLE_MS) return null;
	const seconds = r.weeklySecondsAccumulator ?? 0;
	const credited = seconds > 0 ? seconds / EPOCH_SECONDS : (r.weeklyEpochAccumulator ?? 0);
	const missed = Math.max(0, elapsedEpochs(now) - credited);
	return Math.floor(((EPOCHS_PER_CYCLE - missed) / EPOCHS_PER_CYCLE) * 100);
}
