import { get } from 'svelte/store';
import { apiClient } from './api';
import { listen } from './bridge';
import { info as logInfo } from './log';
import { describeError } from './scrub';
import { getItem, userData, workerIdFromBearer } from './sessionStore';
import { handleWorkerDeleted } from './workerDeletedTeardown';

// Worker presence: the account's worker list, and the watch that notices
// this device's worker was removed from the account (every 10 minutes, after
// every native renewal, and at once after a remote stop).

export interface WorkerRecord {
	worker_id: string;
	[field: string]: unknown;
}

export async function fetchWorkers(appPubKey: string): Promise<WorkerRecord[]> {
	try {
		const res = await apiClient.getInstance().get('/api/device/getAllWorkers', { params: { app_pub_key: appPubKey } });
		return res.data as WorkerRecord[];
	} catch (err) {
		console.warn('Error fetching workers:', describeError(err));
		throw err;
	}
}

export async function deleteWorker(workerId: string, appPubKey: string, currentWorkerId?: string): Promise<boolean> {
	try {
		const res = await apiClient.getInstance().delete('/api/device/deleteWorker', {
			data: { deleted_workers_ids: [workerId], current_worker_id: currentWorkerId ?? workerId, app_pub_key: appPubKey }
		});
		if (res.data?.success === false) throw Object.assign(new Error('deleteWorker refused by server'), { response: res });
		return Boolean(res.data?.success);
	} catch (err) {
		console.warn('Error deleting worker:', describeError(err));
		throw err;
	}
}

export async function changeOrder(workersSorted: string[], appPubKey: string): Promise<void> {
	const res = await apiClient.getInstance().post('/api/device/changeOrder', { workers_sorted: workersSorted, app_pub_key: appPubKey });
	const body = res.data ?? {};
	if (body.success === false || body.error) throw new Error(body.error || body.message || 'changeOrder refused by server');
}

export const PRESENCE_POLL_MS = 600_000;
const MISSES_TO_GIVE_UP = 2;

export interface PresenceState {
	workerId: string | null;
	settled: boolean;
	misses: number;
	toreDown: boolean;
}

export type PresenceReading =
	| { kind: 'pool' }
	| { kind: 'unidentified' }
	| { kind: 'unreachable'; error: unknown }
	| { kind: 'listing'; workerId: string; workers: unknown };

export const initialPresence = (): PresenceState => ({ workerId: null, settled: false, misses: 0, toreDown: false });

let state: PresenceState = initialPresence();

export function presenceState(): PresenceState {
	return { ...state };
}

export function resetWorkerPresenceState(): void {
	state = initialPresence();
}

/** Undecided for an empty id, a non-list or an empty list. */
export function presenceIn(workers: unknown, workerId: string): 'present' | 'absent' | 'undecided' {
	if (!workerId || !Array.isArray(workers) || workers.length === 0) return 'undecided';
	return workers.some((w) => w && typeof w === 'object' && (w as { worker_id?: unknown }).worker_id === workerId) ? 'present' : 'absent';
}

/** One periodic step: the next state and whether the teardown must run. */
export function presenceStep(prev: PresenceState, reading: PresenceReading): { state: PresenceState; teardown: boolean } {
	let s = { ...prev };
	if (reading.kind === 'listing' && s.workerId !== null && s.workerId !== reading.workerId) s = initialPresence();
	if (s.toreDown || reading.kind !== 'listing') return { state: s, teardown: false };
	const presence = presenceIn(reading.workers, reading.workerId);
	if (presence === 'undecided') return { state: s, teardown: false };
	s.workerId = reading.workerId;
	if (presence === 'present') return { state: { ...s, settled: true, misses: 0 }, teardown: false };
	if (!s.settled) return { state: s, teardown: false };
	s.misses += 1;
	if (s.misses >= MISSES_TO_GIVE_UP) return { state: { ...s, toreDown: true }, teardown: true };
	return { state: s, teardown: false };
}

export async function readPresence(): Promise<PresenceReading> {
	if ((await getItem<boolean>('compute.isPoolWorker')) === true) return { kind: 'pool' };
	const session = get(userData);
	const workerId = session?.userAccount ? workerIdFromBearer(session.idToken) : undefined;
	if (!session?.userAccount || !workerId) return { kind: 'unidentified' };
	try {
		return { kind: 'listing', workerId, workers: await fetchWorkers(session.userAccount) };
	} catch (error) {
		return { kind: 'unreachable', error };
	}
}

let checking: Promise<void> | null = null;

/** One periodic check; a caller during a running check shares it. */
export function checkWorkerPresence(): Promise<void> {
	checking ??= runCheck().finally(() => {
		checking = null;
	});
	return checking;
}

async function runCheck(): Promise<void> {
	try {
		const reading = await readPresence();
		const { state: next, teardown } = presenceStep(state, reading);
		state = next;
		const line = `[worker-presence] ${reading.kind} misses=${state.misses}/${MISSES_TO_GIVE_UP} settled=${state.settled} toreDown=${state.toreDown}`;
		console.info(line);
		logInfo(line);
		if (teardown && reading.kind === 'listing') {
			await handleWorkerDeleted({
				endpoint: 'GET /api/device/getAllWorkers',
				status: 200,
				serverMessage: 'worker absent from 2 consecutive listings',
				workerId: reading.workerId
			});
		}
	} catch (err) {
		console.warn(`[worker-presence] check failed: ${err instanceof Error ? err.message : String(err)}`);
	}
}

/** After a remote stop: one fresh listing without the worker is enough. */
export async function verifyRemoteStop(): Promise<void> {
	console.info('[worker-presence] remote stop signal received');
	try {
		const reading = await readPresence();
		if (reading.kind !== 'listing') {
			console.info(`[worker-presence] remote stop: no conclusion (${reading.kind}) — staying paired`);
			return;
		}
		let teardown = false;
		const presence = presenceIn(reading.workers, reading.workerId);
		if (!state.toreDown && presence !== 'undecided') {
			state = { ...state, workerId: reading.workerId };
			if (presence === 'present') state = { ...state, settled: true, misses: 0 };
			else {
				state = { ...state, toreDown: true };
				teardown = true;
			}
		}
		console.info(`[worker-presence] remote stop verified: teardown=${teardown} settled=${state.settled}`);
		if (teardown) {
			await handleWorkerDeleted({
				endpoint: 'GET /api/device/getAllWorkers',
				status: 200,
				serverMessage: 'worker absent from a fresh listing after a remote stop',
				workerId: reading.workerId
			});
		}
	} catch (err) {
		console.warn(`[worker-presence] remote-stop verification failed: ${err instanceof Error ? err.message : String(err)}`);
	}
}

let poll: ReturnType<typeof setInterval> | null = null;

function startPoll(): void {
	if (poll !== null) clearInterval(poll);
	poll = setInterval(() => void checkWorkerPresence(), PRESENCE_POLL_MS);
}

/** Restarts the running poll's 10-minute interval from now. */
export function resetPresenceTimer(): void {
	if (poll !== null) startPoll();
}
export const notePresenceTick = resetPresenceTimer;

/** The remote-stop listener and the 10-minute poll; answers one function that stops both. */
export async function setupRemoteStopSync(): Promise<() => void> {
	const stopListening = await listen('compute_stopped_remotely', () => void verifyRemoteStop());
	startPoll();
	return () => {
		stopListening();
		if (poll !== null) clearInterval(poll);
		poll = null;
	};
}
