import { writable, get } from 'svelte/store';
import { apiClient } from './api';
import { commandQueue } from './commandQueue';
import { WORKER_DELETED_MESSAGE } from './errors';
import { error as logError, warn as logWarn } from './log';
import { navigate } from './navigate';
import { isPermissionGranted, sendNotification } from './notifications';
import { disconnect, getWorkerIdFromStore, sayLogoutIncomplete, userData } from './sessionStore';

// The removal teardown: the account no longer lists this device, so its
// sign-in is dismantled and node setup is shown with a notice. Every place
// that learns of a removal (the worker sign-in, the presence check, the nodes
// page) ends here.

export interface WorkerDeletedInfo {
	/** The request that revealed the removal, e.g. "POST /api/device/workerSignIn". */
	endpoint: string;
	status: number | undefined;
	serverMessage?: string;
	workerId?: string;
}

export const workerDeletedNotice = writable<string | null>(null);
export const workerWasDeleted = writable(false);

/** Worker ids torn down in this page's life. */
const tornDown = new Set<string>();
const NO_WORKER = '';

export function clearWorkerDeletedNotice(): void {
	workerDeletedNotice.set(null);
	workerWasDeleted.set(false);
}

/** A later removal of this worker runs in full again. */
export function rearmWorkerDeletedTeardown(workerId: string | undefined): void {
	tornDown.delete(workerId ?? NO_WORKER);
}

function diagnostic(info: WorkerDeletedInfo, localId: string): string {
	return [
		'[worker-deleted]',
		`  refused by: ${info.endpoint}`,
		'  server code: WORKER_DELETED',
		`  HTTP status: ${info.status ?? 'none'}`,
		`  server message: ${info.serverMessage ?? '(none)'}`,
		`  local worker: ${localId}`,
		'  The account owner removed this device; retrying cannot help.',
		'  The local identity was cleared; pair the device again to continue.'
	].join('\n');
}

/** Leaves for node setup; a full load when the router did not get there. */
export async function routeToOnboarding(): Promise<void> {
	await navigate('/onboarding', true);
	if (typeof location !== 'undefined' && !location.pathname.startsWith('/onboarding')) location.assign('/onboarding');
}

export async function handleWorkerDeleted(info: WorkerDeletedInfo): Promise<void> {
	const current = getWorkerIdFromStore();
	if (info.workerId && current && info.workerId !== current) {
		const line = `[worker-deleted] teardown skipped for ${info.workerId}: stale — this device's session is ${current} now; nothing written, nothing cleared`;
		console.error(line);
		logError(line);
		return;
	}
	workerDeletedNotice.set(WORKER_DELETED_MESSAGE);
	workerWasDeleted.set(true);
	const workerId = info.workerId ?? current;
	const account = get(userData)?.userAccount;

	try {
		await commandQueue.enqueue('bundle_session_tombstone_worker', { workerId: workerId ?? null });
	} catch (err) {
		console.warn('[worker-deleted] bundle_session_tombstone_worker failed:', err);
	}
	try {
		await commandQueue.enqueue('pairing_mark_removed', {});
	} catch (err) {
		console.warn('[worker-deleted] pairing_mark_removed failed:', err);
	}

	const block = diagnostic(info, workerId ?? account ?? '(none)');
	console.error(block);
	logError(block);

	const key = workerId ?? NO_WORKER;
	const again = workerId !== undefined && tornDown.has(key);
	tornDown.add(key);

	const steps: Array<[string, () => unknown]> = [];
	if (!again) steps.push(['stopCompute', () => commandQueue.enqueue('compute_user_stop', {})]);
	steps.push(['clearHttpIdentity', () => apiClient.logoutWorker()]);
	steps.push([
		'clearLocalState',
		async () => {
			try {
				await commandQueue.enqueue('pool_worker_clear', {});
			} catch (err) {
				console.warn('[worker-deleted] pool_worker_clear failed:', err);
			}
			try {
				await disconnect();
			} catch (err) {
				sayLogoutIncomplete(err);
				throw err;
			}
		}
	]);
	if (!again) steps.push(['notify', notify]);
	steps.push(['routeToPairing', routeToOnboarding]);

	const failed: string[] = [];
	for (const [name, run] of steps) {
		try {
			await run();
		} catch (err) {
			failed.push(name);
			console.warn(`[worker-deleted] teardown step '${name}' failed:`, err);
			logWarn(`[worker-deleted] teardown step '${name}' failed: ${err instanceof Error ? err.message : String(err)}`);
		}
	}
	if (again) {
		const names = steps.map(([n]) => n).join(', ');
		const line =
			`[worker-deleted] teardown skipped for ${workerId}: already torn down in this process; session cleared again and pairing shown (${names}` +
			(failed.length ? `; failed: ${failed.join(', ')})` : ')');
		console.warn(line);
		logWarn(line);
	}
}

async function notify(): Promise<void> {
	try {
		if (await isPermissionGranted()) sendNotification('Device removed from account', { body: WORKER_DELETED_MESSAGE });
	} catch (err) {
		console.warn('[worker-deleted] notification failed:', err);
	}
}
