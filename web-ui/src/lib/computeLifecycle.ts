import { derived, get, writable } from 'svelte/store';
import { invoke, listen, errorText } from './bridge';
import { isDesktop } from './isDesktop';
import { hostFailureAddresses } from './settings';

// The one answer to "does the node run on this device": holders refreshed by
// a 2-second poll and two application events, the person's Start and Stop,
// and the sentence for a helper process that died at launch.

export const POLL_MS = 2000;
export const START_GRACE_MS = 6000;
/** The compute page shows dots this long while no run answer has arrived. */
export const RUN_STATE_GRACE_MS = 15000;
export const STOP_FOLLOW_UPS = 4;
export const STOP_FOLLOW_UP_MS = 500;

export interface HostFailure {
	component: string;
	code: number;
	kind: string;
	exit?: string;
}

export interface Posture {
	paused: boolean;
	reason: string | null;
	sampled: boolean;
}

export const PAUSE_COPY: Record<string, string> = {
	battery: "Paused: you're on battery",
	fullscreen: 'Paused: a fullscreen app is running',
	vram: 'Paused: another app needs the graphics card',
	'browser-takeover': 'Paused: running in your browser instead',
	'update-drain': 'Paused: finishing up before an update',
	settling: 'Resuming shortly'
};

const IDLE_POSTURE: Posture = { paused: false, reason: null, sampled: false };

export const computeIsRunning = writable(false);
export const computeRunKnown = writable(false);
export const computeBusy = writable(false);
export const computeYielded = writable(false);
export const computeHostFailure = writable<HostFailure | null>(null);
export const computePosture = writable<Posture>(IDLE_POSTURE);

export type RunState = 'transitioning' | 'running' | 'idle';

export const computeRunState = derived([computeBusy, computeIsRunning], ([busy, running]): RunState =>
	busy ? 'transitioning' : running ? 'running' : 'idle'
);

export function pauseLabelOf(p: Posture): string | null {
	if (!p.sampled || !p.paused || !p.reason) return null;
	return PAUSE_COPY[p.reason] ?? 'Paused';
}

export function isPausedOf(running: boolean, p: Posture): boolean {
	return running && p.sampled && p.paused && !!p.reason && p.reason !== 'settling';
}

export function pauseReasonTextOf(running: boolean, p: Posture): string | null {
	if (!isPausedOf(running, p)) return null;
	const words = PAUSE_COPY[p.reason as string];
	if (words === undefined) return null;
	return words.startsWith('Paused: ') ? words.slice(8) : words;
}

export const computePauseLabel = derived(computePosture, pauseLabelOf);
export const computeIsPaused = derived([computeIsRunning, computePosture], ([r, p]) => isPausedOf(r, p));
export const computePauseReasonText = derived([computeIsRunning, computePosture], ([r, p]) => pauseReasonTextOf(r, p));

/** True while no run answer was accepted and the page's grace is not over. */
export function runStateUnknown(known: boolean, sinceOpenMs: number): boolean {
	return !known && sinceOpenMs < RUN_STATE_GRACE_MS;
}

/** A failure record as the interface reads it; null when it names no kind. */
export function readHostFailure(value: unknown): HostFailure | null {
	if (!value || typeof value !== 'object') return null;
	const v = value as Record<string, unknown>;
	if (typeof v.kind !== 'string' || v.kind === '') return null;
	const component = typeof v.component === 'string' && v.component !== '' ? v.component : 'bundle_host';
	const code = typeof v.code === 'number' && Number.isFinite(v.code) ? Math.trunc(v.code) : 0;
	const out: HostFailure = { component, code, kind: v.kind };
	if (typeof v.exit === 'string') out.exit = v.exit;
	return out;
}

// ---- private state ----------------------------------------------------------

const monotonic = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

let changeCounter = 0;
let startStamp: number | null = null;
let askedWhileRunning = false;
let timer: ReturnType<typeof setInterval> | null = null;
let subscriptions: Array<() => void> = [];
/** Bumped by every stop: work of an older poll life is dropped. */
let life = 0;
let desktop: Promise<boolean> | null = null;

function onDesktop(): Promise<boolean> {
	desktop ??= isDesktop();
	return desktop;
}

// ---- poll -------------------------------------------------------------------

async function refreshHostFailure(running: boolean, myLife: number): Promise<void> {
	if (running) {
		const shown = get(computeHostFailure);
		if (shown && shown.component === 'bundle_host') computeHostFailure.set(null);
		if (askedWhileRunning) return;
		askedWhileRunning = true;
		try {
			const state = await invoke<{ hostFailure?: unknown }>('compute_state_get');
			if (life !== myLife) return;
			const f = readHostFailure(state?.hostFailure);
			if (f && f.component !== 'bundle_host') computeHostFailure.set(f);
		} catch {
			// the next poll's answers stand
		}
		return;
	}
	try {
		const state = await invoke<{ hostFailure?: unknown }>('compute_state_get');
		if (life !== myLife) return;
		computeHostFailure.set(readHostFailure(state?.hostFailure));
	} catch {
		// keep what is shown
	}
}

export async function pollOnce(): Promise<void> {
	const myLife = life;
	let runValue = get(computeIsRunning);
	const counter = changeCounter;
	try {
		const answer = await invoke<boolean>('compute_user_is_running');
		if (life !== myLife) return;
		const running = answer === true;
		const moved = changeCounter !== counter;
		const inGrace = !running && startStamp !== null && monotonic() - startStamp < START_GRACE_MS;
		if (!moved && !inGrace) {
			startStamp = null;
			computeIsRunning.set(running);
			computeRunKnown.set(true);
			runValue = running;
		}
	} catch (err) {
		console.warn('[computeLifecycle] poll failed:', err);
	}
	if (life !== myLife) return;
	try {
		const p = await invoke<Posture>('compute_pause_reason');
		if (life !== myLife) return;
		if (p && typeof p === 'object') {
			computePosture.set({ paused: p.paused === true, reason: typeof p.reason === 'string' ? p.reason : null, sampled: p.sampled === true });
		}
	} catch {
		// posture stays
	}
	const onDesk = await onDesktop();
	if (life !== myLife || !onDesk) return;
	try {
		const y = await invoke<boolean>('compute_yield_state');
		if (life !== myLife) return;
		computeYielded.set(y === true);
	} catch {
		// yield stays
	}
	await refreshHostFailure(runValue, myLife);
}

async function subscribe(event: string, handler: (payload: unknown) => void, myLife: number): Promise<void> {
	try {
		const stop = await listen(event, handler);
		if (life !== myLife) stop();
		else subscriptions.push(stop);
	} catch (err) {
		console.warn(`[computeLifecycle] ${event} listen failed:`, err);
	}
}

/** Starts the poll (idempotent); answers the function that stops it. */
export function startComputeLifecyclePoll(): () => void {
	if (timer !== null) return stopComputeLifecyclePoll;
	askedWhileRunning = false;
	const myLife = life;
	timer = setInterval(() => void pollOnce(), POLL_MS);
	void pollOnce();
	void subscribe(
		'compute_host_failed',
		(payload) => {
			computeHostFailure.set(readHostFailure(payload));
			void reconcileComputeNow();
		},
		myLife
	);
	void onDesktop().then((d) => {
		if (!d || life !== myLife) return;
		void subscribe(
			'compute_yield_changed',
			(payload) => {
				computeYielded.set(payload === true);
				void pollOnce();
			},
			myLife
		);
	});
	return stopComputeLifecyclePoll;
}

export function stopComputeLifecyclePoll(): void {
	life += 1;
	if (timer !== null) clearInterval(timer);
	timer = null;
	for (const stop of subscriptions.splice(0)) stop();
	changeCounter = 0;
	startStamp = null;
	askedWhileRunning = false;
	computeIsRunning.set(false);
	computeRunKnown.set(false);
	computeBusy.set(false);
	computeYielded.set(false);
	computeHostFailure.set(null);
	computePosture.set(IDLE_POSTURE);
}

export function reconcileComputeNow(): Promise<void> {
	computeBusy.set(false);
	startStamp = null;
	return pollOnce();
}

// ---- Start and Stop ------------------------------------------------------------

const arbitration = () => import('./runtimeOwnership');

/** The bundle id of an orphaned install named by a "bundle entry not found" text. */
export function orphanBundleId(message: string): string | null {
	const at = message.indexOf('bundle entry not found at ');
	if (at < 0) return null;
	const parts = message
		.slice(at + 'bundle entry not found at '.length)
		.trim()
		.split(/[\\/]+/);
	for (let i = 0; i + 2 < parts.length; i++) {
		if (parts[i] === 'scripts' && parts[i + 1] !== '' && parts[i + 2] === 'content') return parts[i + 1];
	}
	return null;
}

/** Reloads the whole interface; a seam for tests. */
export const reloader = { reload: () => window.location.reload() };

export async function startCompute(): Promise<void> {
	computeBusy.set(true);
	computeHostFailure.set(null);
	try {
		try {
			await (await arbitration()).claimOnLocalStart('click');
		} catch (err) {
			console.warn('[compute] claim on start failed:', err);
		}
		try {
			await invoke('compute_user_start');
		} catch (err) {
			const id = orphanBundleId(errorText(err));
			if (id !== null) {
				console.warn('[compute] orphan bundle detected, re-syncing baseline:', id);
				try {
					await invoke('asset_uninstall', { bundleId: id });
				} catch (e) {
					console.warn('[compute] orphan uninstall failed:', e);
				}
				reloader.reload();
				return;
			}
			console.error('[compute] compute_user_start rejected:', err);
			throw err;
		}
		changeCounter += 1;
		startStamp = monotonic();
		computeIsRunning.set(true);
		computeRunKnown.set(true);
		void arbitration()
			.then((m) => m.sendDesktopStateHint('running'))
			.catch(() => {});
	} finally {
		computeBusy.set(false);
	}
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function stopCompute(): Promise<void> {
	computeBusy.set(true);
	try {
		await invoke('compute_user_stop');
	} catch (err) {
		computeBusy.set(false);
		throw err;
	}
	void arbitration()
		.then((m) => Promise.all([m.releaseClaimOnLocalStop(), m.sendDesktopStateHint('stopped')]))
		.catch((err) => console.warn('[compute] release on stop failed:', err));
	changeCounter += 1;
	startStamp = null;
	computeIsRunning.set(false);
	computeRunKnown.set(true);
	for (let i = 0; i < STOP_FOLLOW_UPS; i++) {
		await sleep(STOP_FOLLOW_UP_MS);
		await pollOnce();
	}
	computeBusy.set(false);
}

// ---- host-failure sentence ----------------------------------------------------------

const PHRASES: Record<string, [string, string]> = {
	bundle_host: ['its node host', 'The node host'],
	llm_sidecar: ['its AI engine (quelvo-llm-sidecar)', 'The AI engine (quelvo-llm-sidecar)'],
	render_host: ['its page renderer (quelvo-render-host)', 'The page renderer (quelvo-render-host)']
};

export function exitCodeText(code: unknown): string {
	if (typeof code !== 'number' || !Number.isFinite(code)) return String(code);
	if (code < 0 || code >= 3221225472) return `0x${(code >>> 0).toString(16).toUpperCase().padStart(8, '0')}`;
	return String(code);
}

export function hostFailureMessage(failure: HostFailure | null | undefined, running: boolean): string | null {
	if (!failure || !failure.kind) return null;
	const component = failure.component || 'bundle_host';
	if (component === 'bundle_host' && running) return null;
	const [object, subject] = PHRASES[component] ?? [`a helper process (${component})`, `A helper process (${component})`];
	const helperWhileRunning = component !== 'bundle_host' && running;
	const tail = helperWhileRunning ? ' The node keeps running without it.' : '';
	const advice = helperWhileRunning ? 'stop the node and start it again' : 'press Start again';
	const Advice = advice.charAt(0).toUpperCase() + advice.slice(1);
	const { downloadPage, runtimeHelp } = hostFailureAddresses;
	switch (failure.kind) {
		case 'missing_runtime':
			return `Quelvo could not start ${object}: a program or shared library it needs is missing on this computer.${tail} Install it from ${runtimeHelp}, then ${advice}.`;
		case 'bad_image':
			return `Quelvo could not start ${object}: one of its components is damaged (exit code 126).${tail} Reinstall Quelvo Desktop from ${downloadPage}.`;
		case 'dll_init_failed':
			return `Quelvo could not start ${object}: a system component failed to initialise.${tail} Restart the computer; if it keeps happening, reinstall Quelvo Desktop.`;
		default:
			return `${subject} stopped right after starting (exit code ${exitCodeText(failure.code)}).${tail} ${Advice}; if it keeps happening, reinstall Quelvo Desktop from ${downloadPage}.`;
	}
}
