import { get, writable } from 'svelte/store';
import { errorText, invoke } from './bridge';
import { computeIsPaused, computeIsRunning, computeRunKnown } from './computeLifecycle';
import { info as logInfo, warn as logWarn } from './log';
import { getItem, ENTITY_TOKEN_KEY } from './sessionStore';
import { baseUrls } from './settings';
import { settingsStore } from './settingsStore';

// The epoch clock. The task broker books a worker's earned seconds; between
// its answers the display moves on second by second, never further than the
// broker can vouch for. Log words are the clock's own (Polish) vocabulary.

export const EPOCH_S = 14400;
export const CONTACT_MS = 45000;
export const EXTRAPOLATION_S = 900;
export const LEAD_S = 3;
export const CONTACT_EXTENSION_MS = 60000;
export const BOOKING_AGE_LIMIT_MS = 330000;
export const JUMP_MS = 10000;
export const POLL_MS = 60000;
export const STALE_MS = 15 * 60000;
export const SERIES_STEP_MS = 5000;
export const SERIES_LEN_MS = 60000;
export const RETRY_MS = 10000;
export const REREADS_MS = [15000, 30000];
export const REREAD_JITTER_MS = 3000;
export const RING_LINES = 200;
export const TICK_SLACK_MS = 20;
const LEGACY_KEY = 'compute.epochProgress';

// Wall time at load plus monotonic time since: immune to wall-clock changes.
const mono = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
const loadWall = Date.now();
const loadMono = mono();
export const clockNow = () => loadWall - loadMono + mono();

export interface EpochClockState {
	earnedSrv: number | null;
	probkaOd: number | null;
	kontaktDo: number | null;
	D: number | null;
	DOd: number | null;
	czekaNaBrokera: boolean;
	running: boolean;
}

export interface Sample {
	earnedS: number;
	running: boolean;
	asOfMs: number | null;
}

export interface TimerState {
	timeLeft: number;
	formattedTime: string;
	running: boolean;
	epochProgressS: number;
	epochLenS: number;
	gotowy: boolean;
	stoi: boolean;
}

export const blankState = (): EpochClockState => ({
	earnedSrv: null,
	probkaOd: null,
	kontaktDo: null,
	D: null,
	DOd: null,
	czekaNaBrokera: false,
	running: true
});

const blankRecord = (running = false): TimerState => ({
	timeLeft: EPOCH_S,
	formattedTime: '',
	running,
	epochProgressS: 0,
	epochLenS: EPOCH_S,
	gotowy: false,
	stoi: false
});

export const epochClockState: EpochClockState = blankState();
export const timerState = writable<TimerState>(blankRecord());

// ---- pure steps ------------------------------------------------------------------

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function parseEpochClock(clock: unknown): Sample | null {
	if (!isObject(clock)) return null;
	const p = clock.epoch_progress_s;
	if (!finite(p) || p < 0 || p >= EPOCH_S) return null;
	const position = Math.floor(p);
	const epoch = Number.isInteger(clock.epoch) && (clock.epoch as number) >= 0 ? (clock.epoch as number) : null;
	let earned: number;
	if (finite(clock.earned_s) && clock.earned_s >= 0) {
		earned = Math.floor(clock.earned_s);
		if (earned % EPOCH_S !== position) return null;
		if (epoch !== null && Math.floor(earned / EPOCH_S) !== epoch) return null;
	} else if (epoch !== null) {
		earned = epoch * EPOCH_S + position;
	} else {
		return null;
	}
	return { earnedS: earned, running: clock.running !== false, asOfMs: finite(clock.as_of_ms) && clock.as_of_ms > 0 ? clock.as_of_ms : null };
}

export type IgnoreReason = 'bez_zegara' | 'zepsuta' | 'bez_ksiegowania' | 'sprzed_startu' | 'stara';

export interface Interpretation {
	sample: Sample | null;
	ignore: IgnoreReason | null;
	broker: Sample | null;
	anchor: number | null;
	contactUntil: number | null;
	ageMs: number | null;
	ageAbsent: boolean;
}

export function interpretBrokerReply(clock: unknown, readAt: number, localStart: number | null): Interpretation {
	const none = { sample: null, anchor: null, contactUntil: null, ageMs: null, ageAbsent: false };
	if (clock === undefined || clock === null) return { ...none, ignore: 'bez_zegara', broker: null };
	const broker = parseEpochClock(clock);
	if (!broker) return { ...none, ignore: 'zepsuta', broker: null };
	const c = clock as Record<string, unknown>;
	const age = c.booked_age_ms;
	if (age === undefined) {
		return { sample: broker, ignore: null, broker, anchor: readAt, contactUntil: readAt + CONTACT_EXTENSION_MS, ageMs: null, ageAbsent: true };
	}
	if (age === null) return { ...none, ignore: 'bez_ksiegowania', broker };
	if (!finite(age) || age < 0) return { ...none, ignore: 'zepsuta', broker };
	const anchor = readAt - age;
	const ignored = (why: IgnoreReason): Interpretation => ({ ...none, ignore: why, broker, anchor, ageMs: age });
	if (localStart !== null && anchor < localStart) return ignored('sprzed_startu');
	if (age > BOOKING_AGE_LIMIT_MS) return ignored('stara');
	return { sample: broker, ignore: null, broker, anchor, contactUntil: readAt + CONTACT_EXTENSION_MS, ageMs: age, ageAbsent: false };
}

export type Decision = 'przyjeta' | 'reset' | 'spozniona';

export function judgeSample(state: EpochClockState, sample: Sample, anchor: number | null): Decision {
	if (state.earnedSrv === null) return 'przyjeta';
	const below = state.earnedSrv - sample.earnedS;
	if (below >= EPOCH_S) return 'reset';
	if (below > 0) return 'spozniona';
	if (below === 0 && anchor !== null && state.probkaOd !== null && anchor < state.probkaOd) return 'spozniona';
	return 'przyjeta';
}

export function applySample(state: EpochClockState, sample: Sample, anchor: number | null, decision: Decision): void {
	if (decision === 'spozniona') return;
	state.earnedSrv = sample.earnedS;
	state.probkaOd = anchor;
	state.running = sample.running;
	if (decision === 'reset') {
		state.D = null;
		state.DOd = null;
		state.czekaNaBrokera = false;
	}
}

function adoptBroker(state: EpochClockState, broker: Sample): void {
	state.running = broker.running;
	if (state.D !== null && broker.earnedS <= state.D && state.D - broker.earnedS < EPOCH_S) return;
	state.earnedSrv = broker.earnedS;
	state.D = broker.earnedS;
	state.probkaOd = null;
	state.DOd = null;
	state.czekaNaBrokera = false;
}

/** Folds one interpreted answer into the state. */
export function mergeReply(state: EpochClockState, r: Interpretation, runsLocally: boolean, readAt: number): void {
	if (!runsLocally) {
		if (r.broker) adoptBroker(state, r.broker);
		return;
	}
	if (r.sample && r.ageAbsent && r.sample.earnedS === state.earnedSrv && state.probkaOd !== null) {
		if (readAt - state.probkaOd <= BOOKING_AGE_LIMIT_MS) state.kontaktDo = Math.max(state.kontaktDo ?? -Infinity, readAt + CONTACT_EXTENSION_MS);
		state.running = r.sample.running;
		return;
	}
	if (r.sample) {
		if (r.contactUntil !== null) state.kontaktDo = Math.max(state.kontaktDo ?? -Infinity, r.contactUntil);
		applySample(state, r.sample, r.anchor, judgeSample(state, r.sample, r.anchor));
		return;
	}
	if (state.D === null && r.broker) adoptBroker(state, r.broker);
}

export function estimateEarned(state: EpochClockState, t: number): number | null {
	if (state.earnedSrv === null || state.probkaOd === null) return null;
	const until = state.kontaktDo !== null ? Math.min(t, state.kontaktDo + CONTACT_MS) : t;
	const ahead = Math.min(EXTRAPOLATION_S, (until - state.probkaOd) / 1000);
	return Math.max(state.earnedSrv, state.earnedSrv + ahead);
}

export const contactLost = (state: EpochClockState, t: number) => state.kontaktDo !== null && t - state.kontaktDo > CONTACT_MS;

export function advanceDisplay(state: EpochClockState, t: number): void {
	const freeze = () => {
		if (state.D !== null) state.DOd = t;
	};
	if (contactLost(state, t)) return freeze();
	const est = estimateEarned(state, t);
	if (est === null) return freeze();
	if (state.D === null) {
		state.D = est;
		state.DOd = t;
		return;
	}
	const naive = state.D + (state.DOd !== null ? (t - state.DOd) / 1000 : 0);
	if (state.czekaNaBrokera || naive - est >= LEAD_S) {
		if (est >= state.D) {
			state.D = est;
			state.czekaNaBrokera = false;
		} else {
			state.czekaNaBrokera = true;
		}
		state.DOd = t;
		return;
	}
	state.D = est - naive >= LEAD_S ? est : naive;
	state.DOd = t;
}

export function nextTickDelay(state: EpochClockState, t: number): number {
	if (state.D === null || state.DOd === null || contactLost(state, t)) return 1000;
	const now = state.D + (t - state.DOd) / 1000;
	const ms = Math.ceil((Math.floor(now) + 1 - now) * 1000);
	return Math.min(1000, Math.max(1, ms));
}

/** Reports a jump when the page was suspended or the machine slept. */
export function makeJumpDetector() {
	let last: { wall: number; mono: number } | null = null;
	return (wall: number, monoMs: number): boolean => {
		const prev = last;
		last = { wall, mono: monoMs };
		if (!prev) return false;
		const dMono = monoMs - prev.mono;
		const dWall = wall - prev.wall;
		return dMono > JUMP_MS || dWall - dMono > JUMP_MS;
	};
}

const two = (n: number) => String(n).padStart(2, '0');
export function formatTime(secondsLeft: number): string {
	const s = Math.max(0, Math.floor(secondsLeft));
	return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}
/** The formatted time with a leading zero of the hours dropped. */
export const shortTime = (formatted: string) => formatted.replace(/^0(\d:)/, '$1');

export function recordOf(state: EpochClockState, stalled: boolean, running: boolean): TimerState {
	if (state.D === null) return { ...blankRecord(running), stoi: false };
	const timeLeft = EPOCH_S - (Math.floor(state.D) % EPOCH_S);
	return { timeLeft, formattedTime: formatTime(timeLeft), running, epochProgressS: EPOCH_S - timeLeft, epochLenS: EPOCH_S, gotowy: true, stoi: stalled };
}

// ---- log ring ------------------------------------------------------------------------------

declare global {
	interface Window {
		__quelvoZegar?: string[];
	}
}

function ring(line: string): void {
	const g = globalThis as unknown as { __quelvoZegar?: string[] };
	const lines = (g.__quelvoZegar ??= []);
	lines.push(`${new Date().toISOString()} ${line}`);
	if (lines.length > RING_LINES) lines.splice(0, lines.length - RING_LINES);
}
function infoLine(line: string): void {
	ring(line);
	console.info(line);
	logInfo(line);
}
function warnLine(line: string): void {
	ring(line);
	console.warn(line);
	logWarn(line);
}

// ---- running clock ----------------------------------------------------------------------------

let generation = 0;
let lastRun: boolean | null = null;
let localStart: number | null = null;
let lastSuccess: number | null = null;
let inFlight = false;
let series: { end: number; timer: ReturnType<typeof setTimeout> | null } | null = null;
let lastFailed = false;
let retryScheduled = false;
let rereads: Array<ReturnType<typeof setTimeout>> = [];
let noTokenLogged = false;
let shapeLogged = false;
let legacyCleared = false;
let pollTimer: ReturnType<typeof setInterval> | null = null;
let pollWorker: string | null = null;
let tickTimer: ReturnType<typeof setTimeout> | null = null;
let tickOn = false;
let jump = makeJumpDetector();
let published: { ready: boolean; stalled: boolean; whole: number | null } | null = null;
let stall: { since: number; reason: StallReason } | null = null;
let lastTick: { wall: number; whole: number | null } | null = null;

type StallReason = 'start' | 'czeka' | 'running' | 'd3';
const STALL_ORDER: StallReason[] = ['start', 'czeka', 'running', 'd3'];

const runKnown = () => get(computeRunKnown);
const runsNow = () => runKnown() && get(computeIsRunning);
const shouldAdvance = () => runsNow() && !get(computeIsPaused) && epochClockState.running;
const whole = (d: number | null) => (d === null ? null : Math.floor(d));
const dText = () => (epochClockState.D === null ? '-' : String(Math.floor(epochClockState.D)));

function detectLocalStart(t: number): void {
	if (!runKnown()) return;
	const running = get(computeIsRunning);
	const worker = pollWorker ?? localStorage.getItem('workerId');
	if (lastRun === null && running) {
		if (worker) seriaOdczytow(worker, 'zastany');
	} else if (lastRun === false && running) {
		epochClockState.probkaOd = null;
		epochClockState.kontaktDo = Math.max(epochClockState.kontaktDo ?? -Infinity, t);
		localStart = t;
		if (worker) seriaOdczytow(worker, 'start');
	}
	lastRun = running;
}

function publish(): void {
	const s = epochClockState;
	const t = clockNow();
	const ready = s.D !== null;
	const stalled = shouldAdvance() && ready && (contactLost(s, t) || !s.running);
	const w = whole(s.D);
	if (published && published.ready === ready && published.stalled === stalled && published.whole === w && get(timerState).running === tickOn) return;
	published = { ready, stalled, whole: w };
	timerState.set(recordOf(s, stalled, tickOn));
}

function stallReason(t: number): StallReason {
	const s = epochClockState;
	if (contactLost(s, t)) return 'd3';
	if (!s.running) return 'running';
	if (s.probkaOd === null) return 'start';
	return 'czeka';
}

function logStalls(t: number, wall: number): void {
	const s = epochClockState;
	const w = whole(s.D);
	const prev = lastTick;
	lastTick = { wall, whole: w };
	if (!shouldAdvance()) {
		if (stall) {
			const len = Math.round((wall - stall.since) / 1000 - 1);
			infoLine(`[epoch] postoj=${len} powod=${stall.reason} koniec=${runsNow() ? 'pauza' : 'stop'}`);
			stall = null;
		}
		return;
	}
	if (!prev || prev.whole === null || w === null) return;
	if (Math.floor(w / EPOCH_S) > Math.floor(prev.whole / EPOCH_S)) {
		const before = shortTime(formatTime(EPOCH_S - (prev.whole % EPOCH_S)));
		const after = shortTime(formatTime(EPOCH_S - (w % EPOCH_S)));
		infoLine(`[epoch] granica epoka=${Math.floor(w / EPOCH_S)} przed=${before} po=${after}`);
	}
	const moved = w - prev.whole;
	const elapsed = Math.round((wall - prev.wall) / 1000);
	if (moved - elapsed >= 2) infoLine(`[epoch] skok=+${moved - elapsed} D=${w}`);
	if (moved === 0) {
		const reason = stallReason(t);
		if (!stall) stall = { since: prev.wall, reason };
		else if (STALL_ORDER.indexOf(reason) > STALL_ORDER.indexOf(stall.reason)) stall.reason = reason;
	} else if (stall) {
		const lasted = (wall - stall.since) / 1000;
		if (lasted > 2) infoLine(`[epoch] postoj=${Math.round(lasted - 1)} powod=${stall.reason ?? 'czeka'}`);
		stall = null;
	}
}

function scheduleTick(): void {
	if (!tickOn) return;
	if (tickTimer !== null) clearTimeout(tickTimer);
	tickTimer = setTimeout(tick, nextTickDelay(epochClockState, clockNow()) + TICK_SLACK_MS);
}

function tick(): void {
	tickTimer = null;
	if (!tickOn) return;
	const t = clockNow();
	const wall = Date.now();
	const jumped = jump(wall, mono());
	detectLocalStart(t);
	const worker = pollWorker ?? localStorage.getItem('workerId');
	if (jumped && runsNow() && worker) seriaOdczytow(worker, 'przebudzenie');
	if (shouldAdvance()) advanceDisplay(epochClockState, t);
	logStalls(t, wall);
	publish();
	scheduleTick();
}

function onVisibility(): void {
	if (typeof document === 'undefined' || document.visibilityState !== 'visible') return;
	const worker = pollWorker ?? localStorage.getItem('workerId');
	if (runsNow() && worker) seriaOdczytow(worker, 'okno');
}

export function startTimer(): void {
	if (tickOn) return;
	tickOn = true;
	jump = makeJumpDetector();
	if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisibility);
	publish();
	tickTimer = setTimeout(tick, 0);
}

export function stopTimer(): void {
	tickOn = false;
	if (tickTimer !== null) clearTimeout(tickTimer);
	tickTimer = null;
	if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onVisibility);
	publish();
}

function clearRereads(): void {
	for (const t of rereads.splice(0)) clearTimeout(t);
}

function later(ms: number, worker: string): void {
	const timer = setTimeout(() => {
		rereads = rereads.filter((x) => x !== timer);
		if (pollTimer !== null) void syncWithApi(worker);
	}, ms);
	rereads.push(timer);
}

function readFailed(err: unknown, gen: number, worker: string): void {
	const text = errorText(err).replace(/\s+/g, ' ').trim().slice(0, 160);
	warnLine(`[epoch] src=get blad="${text}" D=${dText()}`);
	if (gen !== generation) {
		if (pollTimer !== null) void syncWithApi(worker);
		return;
	}
	lastFailed = true;
	if (retryScheduled) return;
	retryScheduled = true;
	clearRereads();
	later(RETRY_MS, worker);
}

const keysOf = (v: unknown) => (isObject(v) ? Object.keys(v).join(',') : '');

/** One read of the broker's clock; true when it gave a usable sample. */
export async function syncWithApi(workerId: string): Promise<boolean> {
	if (inFlight) return false;
	const token = await getItem<string>(ENTITY_TOKEN_KEY).catch(() => undefined);
	if (typeof token !== 'string' || token === '') {
		if (!noTokenLogged) {
			noTokenLogged = true;
			warnLine('[epoch] src=get bez tokenu');
		}
		return false;
	}
	noTokenLogged = false;
	if (inFlight) return false;
	inFlight = true;
	const gen = generation;
	let answer: unknown;
	try {
		answer = await invoke('epoch_fetch', { baseUrl: baseUrls.taskBroker, token });
	} catch (err) {
		inFlight = false;
		readFailed(err, gen, workerId);
		return false;
	}
	inFlight = false;
	const readAt = clockNow();
	if (gen !== generation) {
		if (pollTimer !== null) void syncWithApi(workerId);
		return false;
	}
	lastSuccess = readAt;
	const clock = isObject(answer) ? answer.epoch_clock : undefined;
	if (!shapeLogged) {
		shapeLogged = true;
		infoLine(`[epoch] broker reply shape: top=[${keysOf(answer)}] epoch_clock=[${keysOf(clock)}]`);
	}
	detectLocalStart(readAt);
	const runs = runsNow();
	const r = interpretBrokerReply(clock, readAt, runs ? localStart : null);
	const decision = r.sample ? judgeSample(epochClockState, r.sample, r.anchor) : null;
	mergeReply(epochClockState, r, runs, readAt);
	if (shouldAdvance() || (runs && epochClockState.D === null)) advanceDisplay(epochClockState, readAt);

	const s = epochClockState;
	const parts = ['[epoch] src=get'];
	if (!r.sample) {
		parts.push(`ignor=${r.ignore}`, `D=${dText()}`);
	} else {
		const est = estimateEarned(s, readAt);
		const lead = s.D !== null && est !== null ? (s.D - est).toFixed(1) : '-';
		parts.push(`srv=${r.sample.earnedS}`, `lead=${lead}`, `D=${dText()}`, `decyzja=${decision}`);
		if (r.sample.asOfMs !== null && r.anchor !== null) parts.push(`asOf=${Math.round(r.sample.asOfMs - r.anchor)}ms`);
	}
	const age = r.ageAbsent ? 'brak' : r.ageMs === null ? 'null' : String(Math.round(r.ageMs));
	const bank = isObject(clock) && finite(clock.progress_s) ? String(Math.floor(clock.progress_s)) : '-';
	let line = `${parts.join(' ')} wiek=${age} wezel=${runs ? 'pracuje' : 'stoi'} bank=${bank}`;
	if (runs && get(computeIsPaused)) line += ' pauza=tak';
	infoLine(line);

	logStalls(readAt, Date.now());
	publish();
	scheduleTick();
	if (series && r.sample && (r.ageMs === null || r.ageMs <= CONTACT_MS)) endSeries();
	if (lastFailed && runs && r.ignore === 'stara') {
		clearRereads();
		for (const base of REREADS_MS) later(base + (Math.random() * 2 - 1) * REREAD_JITTER_MS, workerId);
	}
	lastFailed = false;
	retryScheduled = false;
	return r.sample !== null;
}

function endSeries(): void {
	if (series?.timer) clearTimeout(series.timer);
	series = null;
}

/** Reads every 5 s for the next 60 s; a running series is extended. */
export function seriaOdczytow(workerId: string, reason: string): void {
	if (series) {
		series.end = clockNow() + SERIES_LEN_MS;
		return;
	}
	infoLine(`[epoch] seria powod=${reason}`);
	const mine = { end: clockNow() + SERIES_LEN_MS, timer: null as ReturnType<typeof setTimeout> | null };
	series = mine;
	const run = async () => {
		if (series !== mine) return;
		if (clockNow() >= mine.end) return endSeries();
		await syncWithApi(workerId);
		if (series === mine) mine.timer = setTimeout(run, SERIES_STEP_MS);
	};
	void run();
}

export async function clearEpochProgress(): Promise<void> {
	try {
		await settingsStore.delete(LEGACY_KEY);
	} catch (err) {
		console.warn('[epoch] clearing the old persisted ring failed:', err);
	}
}

export function startActivityMonitorSync(workerId: string): void {
	if (!legacyCleared) {
		legacyCleared = true;
		void clearEpochProgress();
	}
	pollWorker = workerId;
	if (pollTimer !== null) clearInterval(pollTimer);
	pollTimer = setInterval(() => {
		const due = runsNow() || epochClockState.D === null || lastSuccess === null || clockNow() - lastSuccess >= STALE_MS;
		if (due) void syncWithApi(workerId);
	}, POLL_MS);
	void syncWithApi(workerId);
}

export function stopActivityMonitorSync(): void {
	if (pollTimer !== null) clearInterval(pollTimer);
	pollTimer = null;
	pollWorker = null;
	endSeries();
	clearRereads();
}

export function resetEpochTracking(): void {
	generation += 1;
	Object.assign(epochClockState, blankState());
	endSeries();
	clearRereads();
	lastRun = null;
	localStart = null;
	lastSuccess = null;
	lastFailed = false;
	retryScheduled = false;
	stall = null;
	lastTick = null;
	published = null;
}

export function resetTimerState(): void {
	console.info('[resetTimerState] zegar epoki od nowa (szkielet do pierwszego odczytu)');
	resetEpochTracking();
	published = null;
	timerState.set(blankRecord(tickOn));
	const worker = localStorage.getItem('workerId');
	if (worker && pollTimer !== null) void syncWithApi(worker);
}

/** Starts the tick and the reads for a worker; answers the function that stops both. */
export function resumeSync(workerId: string): () => void {
	localStorage.setItem('workerId', workerId);
	startTimer();
	startActivityMonitorSync(workerId);
	return () => {
		stopTimer();
		stopActivityMonitorSync();
	};
}

export function startSync(): void {}
export function stopSync(): void {}
