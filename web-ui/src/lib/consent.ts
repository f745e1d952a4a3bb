import { get, writable } from 'svelte/store';
import { invoke } from './bridge';
import { navigate } from './navigate';
import { forgetPushToken } from './push';
import { getItem, setItem, userData } from './sessionStore';
import { settingsStore } from './settingsStore';
import { refreshTasks, releaseTask, setTasksOff, startTasksPolling, stopTasksPolling, tasksConfigured, tasksList } from './tasksStore';

// The tasks consent gate: the person's agreement to tasks, kept per account
// in the settings store, the guard on every navigation into the tasks pages,
// the question the app layout and the compute page show, and turning tasks off.

export const CONSENT_STORE_KEY = 'tasks.consent';
export const CONSENT_VERSION = 1;

export type ConsentState = 'undecided' | 'enabled' | 'disabled';
export type ConsentRecord = { state: 'enabled'; at: string; version: number } | { state: 'disabled'; at: string };
export interface ConsentQuestion {
	target: string | null;
}

export const consentState = writable<ConsentState | null>(null);
export const consentQuestion = writable<ConsentQuestion | null>(null);

/** ISO 8601 in UTC without milliseconds. */
export const consentTime = (now = new Date()) => now.toISOString().replace(/\.\d{3}Z$/, 'Z');

/** Only well-formed records under non-empty keys; anything else reads as no records. */
export function readRecords(value: unknown): Record<string, ConsentRecord> {
	const out: Record<string, ConsentRecord> = {};
	if (!value || typeof value !== 'object' || Array.isArray(value)) return out;
	for (const [key, r] of Object.entries(value as Record<string, unknown>)) {
		if (key === '' || !r || typeof r !== 'object') continue;
		const rec = r as Record<string, unknown>;
		if (typeof rec.at !== 'string') continue;
		if (rec.state === 'enabled' && typeof rec.version === 'number' && Number.isInteger(rec.version) && rec.version >= 1) {
			out[key] = { state: 'enabled', at: rec.at, version: rec.version };
		} else if (rec.state === 'disabled') {
			out[key] = { state: 'disabled', at: rec.at };
		}
	}
	return out;
}

function stateOf(rec: ConsentRecord | undefined): ConsentState {
	if (!rec) return 'undecided';
	if (rec.state === 'disabled') return 'disabled';
	return rec.version >= CONSENT_VERSION ? 'enabled' : 'undecided';
}

export function resolveConsent(records: Record<string, ConsentRecord>, key: string | null, earlier: string | null): ConsentState {
	if (!key) return 'undecided';
	if (records[key]) return stateOf(records[key]);
	if (earlier && records[earlier]) return stateOf(records[earlier]);
	return 'undecided';
}

/** This device's consent key (and the earlier one a standalone node inherits from), or null when signed out. */
export async function consentKeys(): Promise<{ key: string; earlier: string | null } | null> {
	const account = get(userData)?.userAccount;
	if (!account) return null;
	const pool = (await getItem<boolean>('compute.isPoolWorker')) === true;
	const poolId = await getItem<string>('compute.poolWorkerId');
	if (pool && typeof poolId === 'string' && poolId !== '') return { key: `standalone:${poolId}`, earlier: account };
	return { key: account, earlier: null };
}

async function readStored(): Promise<Record<string, ConsentRecord>> {
	try {
		return readRecords(await settingsStore.get(CONSENT_STORE_KEY));
	} catch {
		return {};
	}
}

let generation = 0;
let loading: { account: string | undefined; promise: Promise<ConsentState> } | null = null;

/** Resolves the state for the current account; shared while the account is unchanged. */
export function loadConsent(): Promise<ConsentState> {
	const account = get(userData)?.userAccount;
	if (loading && loading.account === account) return loading.promise;
	const mine = ++generation;
	const promise = (async () => {
		const keys = await consentKeys();
		const state = keys ? resolveConsent(await readStored(), keys.key, keys.earlier) : 'undecided';
		if (mine === generation) consentState.set(state);
		return state;
	})().finally(() => {
		if (loading?.promise === promise) loading = null;
	});
	loading = { account, promise };
	return promise;
}

export async function startConsent(): Promise<void> {
	const state = await loadConsent();
	setTasksOff(state === 'disabled');
	startTasksPolling();
	if (state === 'disabled') await forgetPushRegistration();
}

export function resetConsent(): void {
	generation++;
	loading = null;
	stopTasksPolling();
	consentQuestion.set(null);
	consentState.set(null);
}

const trimSlashes = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);

export function isTasksPath(path: string): boolean {
	const p = trimSlashes(path.split(/[?#]/)[0]);
	return p === '/tasks' || p.startsWith('/tasks/');
}

export type GuardDecision = 'pass' | 'wait' | 'open' | 'ask';

export function guardDecision(path: string, state: ConsentState | null): GuardDecision {
	if (!isTasksPath(path)) return 'pass';
	if (state === null) return 'wait';
	return state === 'enabled' ? 'open' : 'ask';
}

/** For the router's before-navigation hook: lets through or holds, then tries to open the target. */
export function guardNavigation(nav: {
	to: { url: URL } | null;
	willUnload: boolean;
	cancel(): void;
}): void {
	if (!nav.to || nav.willUnload) return;
	// Compared by scheme and host: a custom scheme's origin serialises as "null".
	const to = nav.to.url;
	if (to.protocol !== location.protocol || to.host !== location.host) return;
	const decision = guardDecision(nav.to.url.pathname, get(consentState));
	if (decision === 'pass' || decision === 'open') return;
	nav.cancel();
	void tryOpen(`${to.pathname}${to.search}${to.hash}`);
}

export async function tryOpen(target: string): Promise<void> {
	const state = await loadConsent();
	if (state === 'enabled') await navigate(target);
	else askConsent(target);
}

export function askConsent(target: string | null = null): void {
	const open = get(consentQuestion);
	if (open) {
		if (open.target === null && target !== null) consentQuestion.set({ target });
		return;
	}
	consentQuestion.set({ target });
}

export async function redirectTasksLanding(address: string): Promise<void> {
	askConsent(address);
	await navigate('/compute', true);
}

/** For the compute page: opens a question without target on the first known state, if undecided. */
export function askOnce(): () => void {
	let asked = false;
	let stop: (() => void) | null = null;
	stop = consentState.subscribe((state) => {
		if (asked || state === null) return;
		asked = true;
		if (state === 'undecided') askConsent(null);
		queueMicrotask(() => stop?.());
	});
	return () => stop?.();
}

/** Replaces the key's record and moves the key last; writes only a changed object. */
async function writeRecord(key: string, record: ConsentRecord): Promise<void> {
	const stored = await readStored();
	const next = { ...stored };
	delete next[key];
	next[key] = record;
	if (JSON.stringify(next) === JSON.stringify(stored)) return;
	await setItem(CONSENT_STORE_KEY, next);
}

export async function agreeConsent(): Promise<void> {
	const keys = await consentKeys();
	if (!keys) throw new Error('Not signed in.');
	const current = (await readStored())[keys.key];
	// An agreement of this version under this key stays as it was written.
	if (!(current?.state === 'enabled' && current.version === CONSENT_VERSION)) {
		await writeRecord(keys.key, { state: 'enabled', at: consentTime(), version: CONSENT_VERSION });
	}
	consentState.set('enabled');
	setTasksOff(false);
	const target = get(consentQuestion)?.target ?? null;
	consentQuestion.set(null);
	if (target) await navigate(target);
}

export function notNow(): void {
	consentQuestion.set(null);
}

export async function activeAssignments(): Promise<Array<{ assignment_id: string }>> {
	if (get(tasksList) === null && get(consentState) === 'enabled' && (await tasksConfigured().catch(() => false))) {
		await refreshTasks().catch(() => {});
	}
	return get(tasksList)?.active ?? [];
}

/** Gives back every assignment in progress, then records "disabled"; a failing release stops it all. */
export async function turnOffTasks(): Promise<void> {
	for (const a of await activeAssignments()) await releaseTask(a.assignment_id);
	if (isTasksPath(location.pathname)) await navigate('/compute', true);
	const keys = await consentKeys();
	if (keys) await writeRecord(keys.key, { state: 'disabled', at: consentTime() });
	consentState.set('disabled');
	setTasksOff(true);
	await forgetPushRegistration();
}

export type ToggleDecision = 'none' | 'ask' | 'confirm' | 'disable';

export function toggleDecision(state: ConsentState | null, turningOn: boolean, assignmentsActive: boolean): ToggleDecision {
	if (state === null) return 'none';
	if (turningOn) return state === 'enabled' ? 'none' : 'ask';
	if (state !== 'enabled') return 'none';
	return assignmentsActive ? 'confirm' : 'disable';
}

export const isEnabled = (s: ConsentState | null) => s === 'enabled';
export const isUndecided = (s: ConsentState | null) => s === 'undecided';
export const isAllowed = (s: ConsentState | null) => s !== 'disabled';

/** Forgets the push registration when the tasks status names a push platform; every failure is ignored. */
export async function forgetPushRegistration(): Promise<void> {
	try {
		const status = await invoke<{ pushPlatform?: string | null } | null>('tasks_status', {});
		if (status?.pushPlatform) await forgetPushToken();
	} catch {
		// nothing registered to forget
	}
}
