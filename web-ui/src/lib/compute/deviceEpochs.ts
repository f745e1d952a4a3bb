import { apiClient } from '../api';
import { cycleWeekStart, EPOCHS_PER_CYCLE, FIRST_CYCLE_MS, LOW_UPTIME, nextCycleStart, elapsedEpochs } from '../reveal';

// The uptime ring's data: how many 4-hour slots this device was up in the
// current weekly cycle, and the words the ring shows.

export const RETRIES_MS = [5000, 15000, 45000];
export const CHECK_MS = 10 * 60000;
export const VISIBLE_RELOAD_MS = 5 * 60000;
export const MAX_AGE_MS = 30 * 60000;
export const BOUNDARY_WINDOW_S = 300;
export const WATCHDOG_MS = 60000;
export const DRIFT_MS = 90000;

export async function fetchDeviceEpochs(workerId: string, appPubKey: string): Promise<number> {
	const res = await apiClient.getInstance().get('/api/device-epochs', { params: { workerId, app_pub_key: appPubKey } });
	const n = (res.data as { deviceEpochs?: unknown })?.deviceEpochs;
	if (typeof n !== 'number' || !Number.isFinite(n)) throw new Error('deviceEpochs missing from the answer');
	return n;
}

/** The last count, kept for the account and worker while the interface runs. */
let kept: { account: string; workerId: string; count: number } | null = null;
export function keptCount(account: string, workerId: string): number | null {
	if (!kept) return null;
	if (kept.workerId !== workerId) {
		kept = null;
		return null;
	}
	return kept.account === account ? kept.count : null;
}
export function keepCount(account: string, workerId: string, count: number): void {
	kept = { account, workerId, count };
}

const ordinal = (n: number) => {
	if (n % 100 >= 11 && n % 100 <= 13) return 'th';
	return ['th', 'st', 'nd', 'rd'][n % 10] ?? 'th';
};
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export interface UptimeWords {
	/** "–", "N/A" or the percent with its sign. */
	figure: string;
	percent: number | null;
	low: boolean;
	subLine: string;
}

/** What the uptime ring shows for a count (null: not loaded) at a moment. */
export function uptimeWords(count: number | null, now: Date): UptimeWords {
	if (now.getTime() < FIRST_CYCLE_MS) {
		const next = nextCycleStart(now);
		const day = next.getUTCDate();
		return { figure: 'N/A', percent: null, low: false, subLine: `${day}${ordinal(day)} ${MONTHS[next.getUTCMonth()]}` };
	}
	const left = nextCycleStart(now).getTime() - now.getTime();
	const days = Math.floor(left / 86400000);
	const hours = Math.floor((left % 86400000) / 3600000);
	const subLine = `${days}d ${hours}h`;
	if (count === null) return { figure: '–', percent: null, low: false, subLine };
	const missed = Math.max(0, elapsedEpochs(now) - count);
	const percent = Math.floor(((EPOCHS_PER_CYCLE - missed) / EPOCHS_PER_CYCLE) * 100);
	return { figure: `${percent}%`, percent, low: percent < LOW_UPTIME, subLine };
}

export const cycleKey = (now: Date) => (now.getTime() < FIRST_CYCLE_MS ? 0 : cycleWeekStart(now).getTime());
