import { apiClient } from './api';
import { listen } from './bridge';
import { describeError } from './scrub';

// Worker presence: the account's worker list and, later, the 10-minute check
// that notices this device was removed. The check itself arrives with the
// removal teardown; until then its hooks only keep their shape.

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

/** Restarts the 10-minute presence timer. */
export function restartPresenceTimer(): void {}

/** Checks that this device's worker is still on the account. */
export async function checkWorkerPresence(): Promise<void> {}

/** Listens to remote stops; answers a function that stops listening. */
export async function setupRemoteStopSync(): Promise<() => void> {
	const stop = await listen('compute_stopped_remotely', (payload) => {
		console.info('[worker-presence] compute stopped remotely:', payload);
	});
	return stop;
}
