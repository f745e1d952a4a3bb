import { AxiosError } from 'axios';
import { get } from 'svelte/store';
import { apiClient } from './api';
import { listen } from './bridge';
import { commandQueue } from './commandQueue';
import { SignInError } from './errors';
import { info as logInfo, warn as logWarn } from './log';
import { attemptRefresh, type RefreshResult } from './refresh';
import { userData } from './sessionStore';

// Pieces of the device bootstrap that the authenticated layout runs: the
// worker sign-in with its retries, the wait for the main node script, the
// model prefetch, the failure words and the automatic-retry count.

export const SIGN_IN_ATTEMPTS = 3;
export const SIGN_IN_DEADLINE_MS = 20_000;
export const REFRESH_LIMIT_MS = 10_000;
const SAME_TOKEN_WAITS_MS = [1000, 3000];

/** The attempt did not answer within its 20 seconds. */
export class SignInDeadlineError extends Error {
	constructor() {
		super('workerSignIn did not answer within 20s');
		this.name = 'SignInDeadlineError';
	}
}

/** A sign-in that ended the bootstrap, with the kind of its last failure. */
export class WorkerSignInFailed extends Error {
	constructor(
		readonly failure: unknown,
		readonly kind: SignInKind | 'other'
	) {
		super(failure instanceof Error ? failure.message : String(failure));
		this.name = 'WorkerSignInFailed';
	}
}

export type SignInKind = 'timeout' | 'network' | 'token';

const EXPIRED = /invalid token|token expired|token has expired|expired token|jwt expired/i;

/** The kind of a failed attempt, or null for one that is not retried. */
export function classifySignInAttempt(err: unknown): SignInKind | null {
	if (err instanceof SignInDeadlineError) return 'timeout';
	if (!(err instanceof SignInError)) return null;
	if (err.status === undefined) return err.code === 'ECONNABORTED' || err.code === 'ETIMEDOUT' ? 'timeout' : 'network';
	if (err.status === 401) return 'token';
	if (err.status === 400 && (EXPIRED.test(err.message) || EXPIRED.test(err.serverMessage ?? ''))) return 'token';
	return null;
}

function summary(err: unknown): string {
	const e = (err ?? {}) as { name?: unknown; status?: unknown; code?: unknown; message?: unknown };
	const parts: string[] = [];
	if (typeof e.name === 'string' && e.name) parts.push(e.name);
	if (e.status !== undefined && e.status !== null) parts.push(`status=${e.status}`);
	if (typeof e.code === 'string' && e.code) parts.push(`code=${e.code}`);
	parts.push(String(typeof e.message === 'string' ? e.message : err).slice(0, 120));
	return parts.join(' | ');
}

function withDeadline<T>(work: Promise<T>, ms: number, failure: () => Error): Promise<T> {
	let timer: ReturnType<typeof setTimeout> | undefined;
	const deadline = new Promise<never>((_, reject) => {
		timer = setTimeout(() => reject(failure()), ms);
	});
	return Promise.race([work, deadline]).finally(() => clearTimeout(timer));
}

export interface SignInOptions {
	sleep?: (ms: number) => Promise<void>;
	random?: () => number;
	refresh?: () => Promise<RefreshResult>;
	onRetry?: () => void;
}

function bootLog(line: string, warn = false): void {
	if (warn) {
		console.warn(line);
		logWarn(line);
	} else {
		console.info(line);
		logInfo(line);
	}
}

/** Signs the worker in with up to 3 attempts; answers the worker id or throws `WorkerSignInFailed`. */
export async function signInWorkerWithRetries(initialToken: string, options: SignInOptions = {}): Promise<string> {
	const sleep = options.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
	const random = options.random ?? Math.random;
	const refresh = options.refresh ?? attemptRefresh;
	let token = initialToken;
	for (let attempt = 1; ; attempt++) {
		apiClient.useWorkerToken(token);
		try {
			return await withDeadline(apiClient.loginWorker(), SIGN_IN_DEADLINE_MS, () => new SignInDeadlineError());
		} catch (err) {
			const kind = classifySignInAttempt(err);
			bootLog(`loginWorker attempt ${attempt}/${SIGN_IN_ATTEMPTS} ✗ (${kind ?? 'other'}) ${summary(err)}`, true);
			if (kind === null || attempt >= SIGN_IN_ATTEMPTS) throw new WorkerSignInFailed(err, kind ?? 'other');
			const held = get(userData)?.idToken;
			let renewed: string | undefined;
			if (held && held !== token) {
				bootLog('loginWorker: the session already holds a newer token, taking it');
				renewed = held;
			} else {
				const result = await withDeadline(refresh(), REFRESH_LIMIT_MS, () => new Error('attemptRefresh did not answer within 10s')).catch(
					(e: unknown) => ({ ok: false as const, error: e instanceof Error ? e.message : String(e) })
				);
				if (result.ok) renewed = result.accessToken;
			}
			const next = renewed ?? get(userData)?.idToken;
			if (!next) {
				bootLog('loginWorker: no session left to sign in with', true);
				throw new WorkerSignInFailed(err, kind);
			}
			options.onRetry?.();
			if (next === token) await sleep(Math.round(SAME_TOKEN_WAITS_MS[attempt - 1] * (0.5 + random() * 0.5)));
			token = next;
		}
	}
}

const MAIN_SCRIPT_KINDS = new Set(['NodeScript', 'node_script', 'nodejs']);
const isMainScript = (b: unknown) => Boolean(b && typeof b === 'object' && MAIN_SCRIPT_KINDS.has(String((b as { kind?: unknown }).kind)));

/** True once the main node script is installed (event or listing), false when the limit passes. */
export function waitForBaseline(limitMs: number): Promise<boolean> {
	return new Promise<boolean>((resolve) => {
		let done = false;
		let stop: (() => void) | null = null;
		const finish = (value: boolean) => {
			if (done) return;
			done = true;
			clearTimeout(timer);
			stop?.();
			resolve(value);
		};
		const timer = setTimeout(() => finish(false), limitMs);
		listen('bundle-installed', (payload) => {
			if (isMainScript(payload)) finish(true);
		})
			.then((s) => (done ? s() : (stop = s)))
			.catch((err) => console.warn('[boot] listening to bundle-installed failed:', err));
		commandQueue
			.enqueue<unknown>('asset_list_installed', {})
			.then((list) => {
				if (Array.isArray(list) && list.some(isMainScript)) finish(true);
			})
			.catch((err) => console.warn('[boot] asset_list_installed failed:', err));
	});
}

/** The first download of models, when a manifest names something left to fetch. */
export async function prefetchModels(): Promise<void> {
	try {
		const o = await commandQueue.enqueue<{
			manifest_present?: boolean;
			manifest_error?: string | null;
			status?: { running?: boolean };
			plan?: { bytes_to_download?: number };
		}>('models_overview', {});
		if (o?.manifest_present === false) {
			bootLog(`model prefetch: NO MANIFEST (${o.manifest_error || 'no reason given'})`, true);
			return;
		}
		if (o?.status?.running === true) {
			bootLog('model prefetch: a download is already running');
			return;
		}
		const bytes = typeof o?.plan?.bytes_to_download === 'number' ? o.plan.bytes_to_download : 0;
		if (bytes === 0) {
			bootLog('model prefetch: nothing left to fetch');
			return;
		}
		bootLog(`model prefetch: fetching ${(bytes / 1e9).toFixed(2)} GB`);
		await commandQueue.enqueue('models_download_start', {});
	} catch (err) {
		console.warn('model prefetch failed:', err);
	}
}

/** The detail line of the failure panel. */
export function describeBootFailure(err: unknown): string {
	if (!(err instanceof Error)) {
		let text: string;
		try {
			text = JSON.stringify(err) ?? String(err);
		} catch {
			text = String(err);
		}
		return `non-Error thrown: ${typeof err} ${text.slice(0, 300)}`;
	}
	const inner = err instanceof WorkerSignInFailed && err.failure instanceof Error ? err.failure : err;
	const e = inner as Error & { status?: unknown; code?: unknown };
	const parts = [e.name || 'Error', e.message || '(empty message)'];
	const status = inner instanceof AxiosError ? (inner.response?.status ?? inner.status) : e.status;
	if (status !== undefined && status !== null) parts.push(`status=${status}`);
	if (typeof e.code === 'string' && e.code) parts.push(`code=${e.code}`);
	const frame = e.stack
		?.split('\n')
		.map((l) => l.trim())
		.find((l) => /^at |@|:\d+:\d+/.test(l) && !l.startsWith(`${e.name}:`));
	if (frame) parts.push(`at ${frame.replace(/^at /, '')}`);
	return parts.join(' | ');
}

export type FailureKind = 'environment' | 'connection' | 'signin' | 'setup' | 'pairing';

export const FAILURE_TEXTS: Record<FailureKind, { problem: string; help: string; action: string }> = {
	environment: { problem: "Couldn't start your environment.", help: 'Please try again.', action: 'Try again' },
	connection: { problem: "Couldn't reach the server.", help: 'Check your connection and try again.', action: 'Reconnect' },
	signin: { problem: "Couldn't sign in this device.", help: 'Please try again.', action: 'Try again' },
	setup: { problem: "Setup couldn't be completed.", help: 'Try running setup again.', action: 'Retry setup' },
	pairing: { problem: "Couldn't pair with the new mother node.", help: 'Try pairing again.', action: 'Pair again' }
};

/** The kind of a thrown bootstrap. */
export function failureKindOf(err: unknown): FailureKind {
	if (err instanceof WorkerSignInFailed) return err.kind === 'timeout' || err.kind === 'network' ? 'connection' : 'signin';
	return 'environment';
}

export const AUTO_RETRY_KEY = 'boot.autoRetryAttempt';
export const MAX_AUTO_RETRIES = 3;

/** The stored automatic-retry count: a whole number above 0, at most 3; anything else 0. */
export function readAutoRetryCount(): number {
	try {
		const raw = sessionStorage.getItem(AUTO_RETRY_KEY);
		if (raw === null || !/^\d+$/.test(raw.trim())) return 0;
		const n = Number(raw.trim());
		return n > 0 ? Math.min(n, MAX_AUTO_RETRIES) : 0;
	} catch {
		return 0;
	}
}

export function storeAutoRetryCount(n: number): void {
	try {
		if (n > 0) sessionStorage.setItem(AUTO_RETRY_KEY, String(n));
		else sessionStorage.removeItem(AUTO_RETRY_KEY);
	} catch {
		// no session storage: the count starts over after a reload
	}
}
