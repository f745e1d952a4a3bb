import { AxiosError } from 'axios';
import { apiClient } from './api';
import { commandQueue } from './commandQueue';
import { info as logInfo, warn as logWarn } from './log';
import { describeError } from './scrub';
import { deviceProfile } from './sessionStore';

// The device profile report: an observation signed by the application with
// the device key, sent with PUT; the older unsigned specs record only when
// the backend does not take the signed form or nothing could be signed.

export const RESIGN_DELAY_MS = 120_000;
const RECENT_MS = 60_000;
const FALLBACK_STATUSES = new Set([401, 403, 404, 405]);

export interface HardwareFacts {
	gpu_name?: string | null;
	ram_gb?: number | null;
	cores?: number | null;
}

export interface OlderSpecs {
	graphicsInfo: { graphicsCard: string; webglInfo: Record<string, never> };
	ram_amount: number;
	core_count: number;
}

type SignResult = { kind: 'signed'; body: string } | { kind: 'unsigned' } | { kind: 'timeout' } | { kind: 'error' };
type Outcome = { kind: 'sent' } | { kind: 'fallback'; status: number } | { kind: 'failed'; status: number | undefined };

let lastAccepted: { workerId: string; at: number } | null = null;
const retryScheduled = new Set<string>();
let chain: Promise<void> = Promise.resolve();

/** Forgets this run's memory (tests). */
export function resetDeviceProfileReports(): void {
	lastAccepted = null;
	retryScheduled.clear();
	chain = Promise.resolve();
}

/** The older record, only when all three facts are present. */
export function olderSpecs(hw: HardwareFacts | null | undefined): OlderSpecs | null {
	if (!hw) return null;
	const { gpu_name, ram_gb, cores } = hw;
	if (gpu_name === undefined || gpu_name === null || ram_gb === undefined || ram_gb === null || cores === undefined || cores === null) {
		return null;
	}
	return { graphicsInfo: { graphicsCard: gpu_name, webglInfo: {} }, ram_amount: ram_gb, core_count: cores };
}

/** Appends one report to the run's chain; answers when it has finished, never fails. */
export function reportDeviceProfile(workerId: string, reason: string, options: { force?: boolean } = {}): Promise<void> {
	const run = chain.then(() => oneReport(workerId, reason, options.force === true));
	chain = run.catch((err) => console.warn('[deviceProfile] report failed:', err));
	return chain;
}

function line(reason: string, text: string, level: 'info' | 'warn', err?: unknown): void {
	const full = `[deviceProfile] ${reason}: ${text}`;
	if (level === 'info') {
		console.info(full);
		logInfo(full);
	} else {
		if (err === undefined) console.warn(full);
		else console.warn(full, err);
		logWarn(err === undefined ? full : `${full} ${describeError(err)}`);
	}
}

async function sign(workerId: string): Promise<SignResult> {
	try {
		const answer = await commandQueue.enqueue<{ body?: unknown; signError?: unknown } | null>('device_profile_signed', { workerId });
		if (answer && typeof answer.body === 'string' && answer.body !== '') return { kind: 'signed', body: answer.body };
		return { kind: 'unsigned' };
	} catch (err) {
		const text = err instanceof Error ? err.message : String(err);
		return /timed out after \d+ms/.test(text) ? { kind: 'timeout' } : { kind: 'error' };
	}
}

async function signLogged(workerId: string, reason: string): Promise<SignResult> {
	try {
		const answer = await commandQueue.enqueue<{ body?: unknown; signError?: unknown } | null>('device_profile_signed', { workerId });
		if (answer && typeof answer.body === 'string' && answer.body !== '') return { kind: 'signed', body: answer.body };
		const why = answer && typeof answer.signError === 'string' && answer.signError !== '' ? answer.signError : 'no reason';
		line(reason, `not signed (${why}); the old endpoint only`, 'warn');
		return { kind: 'unsigned' };
	} catch (err) {
		const text = err instanceof Error ? err.message : String(err);
		const timeout = /timed out after \d+ms/.test(text);
		line(
			reason,
			`the signer ${timeout ? 'did not answer in time' : 'failed'}; the old endpoint now, the signature again in ${RESIGN_DELAY_MS / 1000} s:`,
			'warn',
			err
		);
		return timeout ? { kind: 'timeout' } : { kind: 'error' };
	}
}

async function put(body: string): Promise<Outcome> {
	try {
		await apiClient.getInstance().put('/api/device/profile', body, {
			headers: { 'Content-Type': 'application/json' },
			// The signature covers these exact bytes.
			transformRequest: [(data: unknown) => data]
		});
		return { kind: 'sent' };
	} catch (err) {
		const status = err instanceof AxiosError ? err.response?.status : undefined;
		if (status !== undefined && FALLBACK_STATUSES.has(status)) return { kind: 'fallback', status };
		return { kind: 'failed', status };
	}
}

/** PUT of a signed body; answers whether the older form should follow. */
async function putLogged(workerId: string, reason: string, body: string): Promise<boolean> {
	const outcome = await put(body);
	if (outcome.kind === 'sent') {
		lastAccepted = { workerId, at: Date.now() };
		line(reason, 'observation accepted', 'info');
		return false;
	}
	if (outcome.kind === 'fallback') {
		line(reason, `PUT /api/device/profile → ${outcome.status}; the old endpoint instead`, 'info');
		return true;
	}
	line(reason, `PUT /api/device/profile failed (${outcome.status ?? 'no answer'})`, 'warn');
	return false;
}

async function postOlder(workerId: string, reason: string, specs: OlderSpecs): Promise<void> {
	const userAgent = typeof navigator !== 'undefined' && typeof navigator.userAgent === 'string' ? navigator.userAgent : '';
	try {
		await apiClient.getInstance().post('/api/device/deviceSpecs', { worker_id: workerId, deviceSpecs: { ...specs, userAgent } });
		lastAccepted = { workerId, at: Date.now() };
		line(reason, 'reported through /api/device/deviceSpecs', 'info');
	} catch (err) {
		line(reason, `/api/device/deviceSpecs failed: ${describeError(err)}`, 'warn');
	}
}

async function oneReport(workerId: string, reason: string, force: boolean): Promise<void> {
	if (!force && lastAccepted && lastAccepted.workerId === workerId && Date.now() - lastAccepted.at < RECENT_MS) {
		line(reason, 'already reported for this worker a moment ago', 'info');
		return;
	}
	let hardware: HardwareFacts | undefined;
	try {
		const profile = await deviceProfile();
		hardware = (profile?.hardware ?? undefined) as HardwareFacts | undefined;
	} catch (err) {
		line(reason, 'the system did not answer:', 'warn', err);
		return;
	}
	const specs = olderSpecs(hardware);
	const signed = await signLogged(workerId, reason);
	if (signed.kind === 'signed') {
		const older = await putLogged(workerId, reason, signed.body);
		if (older && specs) await postOlder(workerId, reason, specs);
	} else if (specs) {
		await postOlder(workerId, reason, specs);
	}
	if ((signed.kind === 'timeout' || signed.kind === 'error') && !retryScheduled.has(workerId)) {
		retryScheduled.add(workerId);
		setTimeout(() => {
			const run = chain.then(() => signAgain(workerId, reason));
			chain = run.catch((err) => console.warn('[deviceProfile] retry failed:', err));
		}, RESIGN_DELAY_MS);
	}
}

async function signAgain(workerId: string, reason: string): Promise<void> {
	const again = await sign(workerId);
	if (again.kind === 'signed') {
		await putLogged(workerId, reason, again.body);
		return;
	}
	line(reason, `no signature on the second try either (${again.kind}); giving up until the next start`, 'info');
}
