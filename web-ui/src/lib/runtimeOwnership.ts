import axios from 'axios';
import { derived, get, writable } from 'svelte/store';
import { apiClient } from './api';
import { invoke } from './bridge';
import { computeIsRunning, computeYielded, PAUSE_COPY } from './computeLifecycle';
import { isDesktop } from './isDesktop';
import { warn as logWarn } from './log';
import { getWorkerIdFromStore } from './sessionStore';

// Who runs this worker: this desktop node or the network's browser runtime.
// The backend arbitrates; an answer this module cannot read leaves the
// ownership unknown, never "nobody", so a second runtime is never started.

export const READ_MS = 15000;
export const RUNTIME_PATH = '/api/device/worker/runtime';
export const CLAIM_PATH = '/api/device/worker/runtime/claim';
export const RELEASE_PATH = '/api/device/worker/runtime/release';
export const HINT_PATH = '/api/device/state-hint';

export type RuntimeName = 'desktop' | 'browser';

export interface RuntimeClaim {
	activeRuntime: RuntimeName | null;
	activeRuntimeId: string | null;
	pendingTransferTo: RuntimeName | null;
	draining: boolean;
	callerRuntimeId?: string;
}

export type ArbitrationCode = 'RUNTIME_ARBITRATION_UNSUPPORTED' | 'RUNTIME_ARBITRATION_MALFORMED' | 'RUNTIME_ARBITRATION_TRANSFER_REFUSED';

export class RuntimeArbitrationError extends Error {
	constructor(
		readonly code: ArbitrationCode,
		readonly userMessage: string,
		readonly diagnostic: string
	) {
		super(userMessage);
		this.name = 'RuntimeArbitrationError';
	}
}

export type Ownership = 'unknown' | 'notStarted' | 'workingHere' | 'workingElsewhere' | 'yielding';

export const OWNERSHIP_COPY: Record<Ownership, string | null> = {
	notStarted: 'Not started on this computer',
	unknown: 'Not started on this computer',
	workingElsewhere: 'Running in your browser, not on this computer',
	yielding: PAUSE_COPY['browser-takeover'],
	workingHere: null
};

export const USER_MESSAGES = {
	unsupported: 'This server cannot yet tell whether your node is running somewhere else, so hand-over between this app and your browser is unavailable.',
	unreadable: 'This server returned something unreadable when asked where your node is running. Hand-over is unavailable until that is fixed.',
	version: 'This server speaks a version of hand-over this app does not understand, so moving your node between this app and your browser is unavailable.',
	runtime: 'This server named a runtime this app does not recognise, so hand-over was not attempted.',
	noWorker:
		'This computer does not have a paired node id right now, so nothing was moved or started. If you just signed out or re-paired, wait a moment and try again.',
	unreachable: 'This computer could not reach the server to move your node, so nothing was started here. Check your connection and try again.',
	cannotMove: 'This server cannot move your node between your browser and this app yet.',
	signedOut: 'This computer is no longer signed in to the server, so your node was left running where it is. Sign in again to move it here.',
	notOwned: 'The server does not recognise this node as belonging to this computer, so it was left running where it is.',
	stale: 'Something else claimed your node first, so it was left running there. Try again to move it here.',
	refused: 'The server did not move your node to this computer, so it was left running where it is.'
};

// ---- diagnostics -----------------------------------------------------------------

const HEADS: Record<ArbitrationCode, string> = {
	RUNTIME_ARBITRATION_UNSUPPORTED: 'Runtime arbitration unavailable: ',
	RUNTIME_ARBITRATION_MALFORMED: 'Runtime arbitration failed: ',
	RUNTIME_ARBITRATION_TRANSFER_REFUSED: 'Transfer refused: '
};

const bodyError = (body: unknown): string | undefined => {
	if (!body || typeof body !== 'object' || Array.isArray(body)) return undefined;
	const e = (body as { error?: unknown }).error;
	return typeof e === 'string' && e !== '' ? e : undefined;
};

function explainStatus(status: number, body: unknown): string {
	const code = bodyError(body);
	if (status === 404 || status === 501) return 'The route does not exist on this backend.';
	if (status === 401 || code === 'DEVICE_SESSION_INVALID') return "The server refused this device's credentials.";
	if (status === 403 || code === 'WORKER_NOT_OWNED') return "The worker is not this caller's.";
	if (status === 409 || code === 'RUNTIME_CLAIM_STALE') return 'Another claim reached the server first.';
	if (status === 429) return 'The server rate-limited the request; the poll asks once per 15 s.';
	if (status >= 500) return 'The server failed with an error of its own.';
	return 'The status has no rule here and is read as "cannot arbitrate".';
}

function diagnostic(code: ArbitrationCode, method: string, path: string, status: number | string, body: unknown, explanation: string): string {
	const blocks =
		code === 'RUNTIME_ARBITRATION_TRANSFER_REFUSED'
			? 'The node was not started on this machine.'
			: 'Hand-over between this app and the browser runtime is unavailable until this is fixed; ownership reads as unknown.';
	return [
		`${HEADS[code]}${code}`,
		`${method} ${path} returned HTTP ${status}`,
		`Server error code: ${bodyError(body) ?? '(none in body)'}`,
		explanation,
		'',
		blocks
	].join('\n');
}

// ---- read rules ----------------------------------------------------------------------

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const nonEmpty = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
const runtimeName = (v: unknown): RuntimeName | null => (v === 'desktop' || v === 'browser' ? v : null);

/** Status and body of the runtime read, to a claim or the error it amounts to. */
export function readRuntimeAnswer(status: number, body: unknown): RuntimeClaim | RuntimeArbitrationError {
	const unsupported = (why: string) =>
		new RuntimeArbitrationError('RUNTIME_ARBITRATION_UNSUPPORTED', USER_MESSAGES.unsupported, diagnostic('RUNTIME_ARBITRATION_UNSUPPORTED', 'GET', RUNTIME_PATH, status, body, why));
	const malformed = (words: string, why: string) =>
		new RuntimeArbitrationError('RUNTIME_ARBITRATION_MALFORMED', words, diagnostic('RUNTIME_ARBITRATION_MALFORMED', 'GET', RUNTIME_PATH, status, body, why));
	if (status < 200 || status > 299) return unsupported(explainStatus(status, body));
	if (!isObject(body)) return malformed(USER_MESSAGES.unreadable, 'The body is not a JSON object.');
	if (!('runtimeArbitration' in body)) return unsupported('The answer carries no runtimeArbitration field: this backend does not arbitrate.');
	if (body.runtimeArbitration !== 'v1') return malformed(USER_MESSAGES.version, `runtimeArbitration is ${JSON.stringify(body.runtimeArbitration)}, not "v1".`);
	const active = body.activeRuntime;
	if (active !== undefined && active !== null && runtimeName(active) === null) {
		return malformed(USER_MESSAGES.runtime, `activeRuntime ${JSON.stringify(active)} is not a known runtime.`);
	}
	const claim: RuntimeClaim = {
		activeRuntime: runtimeName(active),
		activeRuntimeId: nonEmpty(body.activeRuntimeId),
		pendingTransferTo: runtimeName(body.pendingTransferTo),
		draining: body.draining === true
	};
	const caller = nonEmpty(body.callerRuntimeId);
	if (caller !== null) claim.callerRuntimeId = caller;
	return claim;
}

export function claimIsThisDesktop(c: RuntimeClaim): boolean {
	if (c.activeRuntime !== 'desktop') return false;
	if (!c.activeRuntimeId || !c.callerRuntimeId) return true;
	return c.activeRuntimeId === c.callerRuntimeId;
}

export function ownershipOf(claim: RuntimeClaim | null, running: boolean): Ownership {
	if (!claim) return running ? 'workingHere' : 'unknown';
	const here = claimIsThisDesktop(claim);
	if (running && !here && (claim.draining || claim.activeRuntime === 'browser')) return 'yielding';
	if (here || claim.activeRuntime === null) return running ? 'workingHere' : 'notStarted';
	return 'workingElsewhere';
}

// ---- holders ---------------------------------------------------------------------------

export const runtimeClaim = writable<RuntimeClaim | null>(null);
export const runtimeArbitrationGap = writable<RuntimeArbitrationError | null>(null);
const desktopKnown = writable(false);

export const runtimeOwnership = derived([runtimeClaim, computeIsRunning], ([c, r]) => ownershipOf(c, r));
export const startNeedsTransferPrompt = derived(runtimeClaim, (c) => ownershipOf(c, false) === 'workingElsewhere');
export const runtimeOwnershipLabel = derived([runtimeOwnership, computeYielded, desktopKnown], ([o, y, d]) =>
	!d ? null : y ? 'Running in your browser. Resumes here when it stops.' : OWNERSHIP_COPY[o]
);

// ---- transport ---------------------------------------------------------------------------

interface Answer {
	status: number;
	body: unknown;
}

/** One call with every HTTP status taken as an answer; rejects only without one. */
async function call(method: 'GET' | 'POST', url: string, options: { params?: object; data?: object }): Promise<Answer> {
	try {
		const res = await apiClient.getInstance().request({ method, url, ...options, quelvoNoRetry: true });
		return { status: res.status, body: res.data };
	} catch (err) {
		if (axios.isAxiosError(err) && err.response) return { status: err.response.status, body: err.response.data };
		throw err;
	}
}

function workerId(): string | null {
	try {
		return getWorkerIdFromStore() ?? null;
	} catch (err) {
		console.warn('[runtime-arbitration] worker id unavailable: ', err);
		return null;
	}
}

let desktop: Promise<boolean> | null = null;
function onDesktop(): Promise<boolean> {
	desktop ??= isDesktop().then((d) => {
		desktopKnown.set(d);
		return d;
	});
	return desktop;
}

let loggedThisLife = false;

function logDiagnostic(err: RuntimeArbitrationError, everyTime: boolean): void {
	if (!everyTime) {
		if (loggedThisLife) return;
		loggedThisLife = true;
	}
	const text = `[runtime-arbitration] ${err.diagnostic}`;
	console.warn(text);
	logWarn(text);
}

// ---- operations ------------------------------------------------------------------------------

async function readNow(): Promise<void> {
	const id = workerId();
	if (!id) {
		runtimeClaim.set(null);
		return;
	}
	const askedAtMs = Date.now();
	let answer: Answer;
	try {
		answer = await call('GET', RUNTIME_PATH, { params: { worker_id: id } });
	} catch (err) {
		runtimeClaim.set(null);
		console.warn('[runtime-arbitration] poll failed: ', err);
		return;
	}
	const read = readRuntimeAnswer(answer.status, answer.body);
	if (read instanceof RuntimeArbitrationError) {
		runtimeClaim.set(null);
		runtimeArbitrationGap.set(read);
		logDiagnostic(read, false);
		return;
	}
	runtimeClaim.set(read);
	runtimeArbitrationGap.set(null);
	const observation = {
		activeRuntime: read.activeRuntime,
		activeRuntimeId: read.activeRuntimeId,
		callerRuntimeId: read.callerRuntimeId ?? null,
		draining: read.draining,
		askedAtMs
	};
	invoke('runtime_watch_observe', { observation }).catch((err) =>
		console.warn('[runtime-arbitration] handing the read to the shell failed: ', err)
	);
}

/** One read now (desktop only). */
export async function refreshRuntimeClaim(): Promise<void> {
	if (!(await onDesktop())) return;
	await readNow();
}

let timer: ReturnType<typeof setInterval> | null = null;
let unsubscribeYield: (() => void) | null = null;

export function startRuntimeOwnershipPoll(): () => void {
	if (timer !== null) return stopRuntimeOwnershipPoll;
	timer = setInterval(() => void refreshRuntimeClaim(), READ_MS);
	void refreshRuntimeClaim();
	let was = get(computeYielded);
	unsubscribeYield = computeYielded.subscribe((y) => {
		if (was && !y) void refreshRuntimeClaim();
		was = y;
	});
	return stopRuntimeOwnershipPoll;
}

export function stopRuntimeOwnershipPoll(): void {
	if (timer !== null) clearInterval(timer);
	timer = null;
	unsubscribeYield?.();
	unsubscribeYield = null;
	runtimeClaim.set(null);
	runtimeArbitrationGap.set(null);
	loggedThisLife = false;
}

function refusal(status: number, body: unknown): RuntimeArbitrationError {
	const code = bodyError(body);
	const words =
		status === 401 || code === 'DEVICE_SESSION_INVALID'
			? USER_MESSAGES.signedOut
			: status === 403 || code === 'WORKER_NOT_OWNED'
				? USER_MESSAGES.notOwned
				: status === 409 || code === 'RUNTIME_CLAIM_STALE'
					? USER_MESSAGES.stale
					: USER_MESSAGES.refused;
	return new RuntimeArbitrationError(
		'RUNTIME_ARBITRATION_TRANSFER_REFUSED',
		words,
		diagnostic('RUNTIME_ARBITRATION_TRANSFER_REFUSED', 'POST', CLAIM_PATH, status, body, explainStatus(status, body))
	);
}

/** The person confirmed moving the node here: null when the claim was granted. */
export async function takeOverHere(): Promise<RuntimeArbitrationError | null> {
	const id = workerId();
	if (!id) {
		const err = new RuntimeArbitrationError(
			'RUNTIME_ARBITRATION_TRANSFER_REFUSED',
			USER_MESSAGES.noWorker,
			diagnostic('RUNTIME_ARBITRATION_TRANSFER_REFUSED', 'POST', CLAIM_PATH, '(not sent)', undefined, 'No worker id is known for this session.')
		);
		logDiagnostic(err, true);
		return err;
	}
	let answer: Answer;
	try {
		answer = await call('POST', CLAIM_PATH, { data: { worker_id: id, runtime: 'desktop', via: 'click' } });
	} catch (cause) {
		const err = new RuntimeArbitrationError(
			'RUNTIME_ARBITRATION_TRANSFER_REFUSED',
			USER_MESSAGES.unreachable,
			diagnostic('RUNTIME_ARBITRATION_TRANSFER_REFUSED', 'POST', CLAIM_PATH, '(no answer)', undefined, `The request failed: ${String(cause)}`)
		);
		logDiagnostic(err, true);
		return err;
	}
	const { status, body } = answer;
	if (status === 404 || status === 501) {
		const err = new RuntimeArbitrationError(
			'RUNTIME_ARBITRATION_UNSUPPORTED',
			USER_MESSAGES.cannotMove,
			diagnostic('RUNTIME_ARBITRATION_UNSUPPORTED', 'POST', CLAIM_PATH, status, body, explainStatus(status, body))
		);
		runtimeArbitrationGap.set(err);
		logDiagnostic(err, false);
		return err;
	}
	if (status >= 200 && status <= 299) {
		await readNow();
		return null;
	}
	const err = refusal(status, body);
	logDiagnostic(err, true);
	return err;
}

/** Before a local Start: never stops the Start. */
export async function claimOnLocalStart(via = 'click'): Promise<void> {
	if (!(await onDesktop())) return;
	const id = workerId();
	if (!id) return;
	try {
		const { status } = await call('POST', CLAIM_PATH, { data: { worker_id: id, runtime: 'desktop', via } });
		if (status === 404 || status === 501) return;
		if (status >= 200 && status <= 299) return void (await readNow());
		console.warn(`[runtime-arbitration] claim on start got HTTP ${status}; the node starts anyway (it answers to local authority)`);
	} catch (err) {
		console.warn('[runtime-arbitration] claim on start failed: ', err);
	}
}

/** After a local Stop. */
export async function releaseClaimOnLocalStop(): Promise<void> {
	if (!(await onDesktop())) return;
	const id = workerId();
	if (!id) return;
	try {
		const { status } = await call('POST', RELEASE_PATH, { data: { worker_id: id } });
		if (status === 404 || status === 501) return;
		if (status >= 200 && status <= 299) return void (await readNow());
		console.warn(`[runtime-arbitration] release got HTTP ${status}; ignored, the lease bounds a lingering claim`);
	} catch (err) {
		console.warn('[runtime-arbitration] release failed: ', err);
	}
}

/** Fire and forget. */
export async function sendDesktopStateHint(state: 'running' | 'stopped'): Promise<void> {
	const id = workerId();
	if (!id) return;
	try {
		await call('POST', HINT_PATH, { data: { worker_id: id, state, rt: 'desktop' } });
	} catch {
		// best effort
	}
}
