// Error shapes that callers of the backend clients test for.

/** The worker sign-in was refused or could not be sent. */
export class SignInError extends Error {
	constructor(
		message: string,
		readonly status: number | undefined,
		readonly code: string | undefined,
		readonly serverMessage: string | undefined
	) {
		super(message);
		this.name = 'SignInError';
	}
}

export const WORKER_DELETED_MESSAGE = 'This device was removed from the account. Pair it again to continue.';

/** The account no longer knows this device's worker. */
export class WorkerDeletedError extends Error {
	readonly code = 'WORKER_DELETED';
	readonly userMessage = WORKER_DELETED_MESSAGE;
	readonly diagnostic: string;

	constructor(info: { endpoint: string; status: number | undefined; serverMessage: string | undefined; workerId: string | undefined }) {
		super(WORKER_DELETED_MESSAGE);
		this.name = 'WorkerDeletedError';
		this.diagnostic = [
			`endpoint: ${info.endpoint}`,
			'server code: WORKER_DELETED',
			`status: ${info.status ?? 'none'}`,
			`server message: ${info.serverMessage ?? 'none'}`,
			`local worker id: ${info.workerId ?? 'none'}`,
			'the local identity was cleared'
		].join('\n');
	}
}

/** A failure of the sign-in service. Status 0 when there was no answer. */
export class QuelvoAuthError extends Error {
	constructor(
		message: string,
		readonly status: number,
		readonly code: string | undefined
	) {
		super(message);
		this.name = 'QuelvoAuthError';
	}
}

export type WorkerSignInFailure = 'removed' | 'device-limit' | 'other';

/** Removed devices and the device limit are final; anything else may be retried. */
export function classifyWorkerSignInError(err: unknown): WorkerSignInFailure {
	if (err instanceof WorkerDeletedError) return 'removed';
	const message = err instanceof Error ? err.message : undefined;
	if (message === 'WORKER_DELETED') return 'removed';
	if (message === 'Too many workers') return 'device-limit';
	return 'other';
}
