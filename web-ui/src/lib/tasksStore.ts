import { derived, get, readable, writable, type Readable } from 'svelte/store';
import { getItem, setItem } from './sessionStore';
import { startShareIntake, stopShareIntake } from './shareIntake';
import { deadlineCueFor, loadCuePreferences, playTaskCue, startTasksPush, stopTasksPush, tasksNotifications, type Band } from './taskCues';
import {
	getTasksClient,
	NOT_CONFIGURED_STATUS,
	toTasksError,
	type TasksError,
	type TasksStatus,
	type TasksClient
} from './tasksClient';
import { isAnswerTask, normalizePlatforms, normalizeTasksList, type SentItem, type TaskItem, type TasksList } from './taskRecords';

// The one state holder of the tasks feature: when to fetch and with which
// presence, the last list, and the changes every page must see at once.

export type Presence = 'screen' | 'app' | 'background';
export type { TasksList } from './taskRecords';

export const MAX_TIMER_MS = 2 ** 31 - 1;
export const HOUR_MS = 3_600_000;
const IDLE_MS = 120_000;
const STALE_ON_ENTER_MS = 15_000;
const REGAINED_MS = 30_000;
const FAST_MS = 60_000;
const SLOW_MS = 300_000;
const BACKOFF_CAP_MS = 1_800_000;
const NOTICE_GAP_MS = 3 * HOUR_MS;
const OPENED_KEEP = 20;

// ---- holders ------------------------------------------------------------------

export const tasksStatus = writable<TasksStatus | null>(null);
export const tasksSnapshot = writable<TasksList | null>(null);
/** The name the consent gate knows the snapshot by. */
export const tasksList = tasksSnapshot;
export const tasksLoading = writable(false);
export const tasksError = writable<TasksError | null>(null);
export const tasksFetchCount = writable(0);
export const serverClock = writable<{ serverMs: number; perfAt: number } | null>(null);
export const tasksOff = writable(false);
export const onTasksScreen = writable(false);
export const tasksAskedAs = writable<Presence | null>(null);
export const submitStates = writable<Record<string, { phase: 'submitting' }>>({});
export const sentAssignments = writable<Set<string>>(new Set());
export const tasksOpened = writable<string[]>([]);
export const tasksTimedOut = writable<string | null>(null);
export const tasksSentNote = writable('');

export const tasksLive = derived([tasksStatus, tasksSnapshot], ([s, l]) => s?.configured === true && l?.enabled === true);
export const tasksTabLive = derived([tasksLive, tasksOff, tasksStatus], ([live, off, s]) => live || (off && s?.configured === true));
export const tasksWaiting = derived([tasksLive, tasksSnapshot], ([live, l]) => live && l?.tasks_waiting === true);
export const showTasksDot = derived([tasksWaiting, onTasksScreen], ([w, on]) => w && !on);
export const tasksOfferCount = derived(tasksSnapshot, (l) => (l ? (l.waiting_count ?? l.offers.length) : 0));

const mono = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

export function serverNowMs(): number | null {
	const c = get(serverClock);
	return c ? c.serverMs + Math.max(0, mono() - c.perfAt) : null;
}

/** Server time now; ticks at each whole server second (+5 ms) while subscribed. */
export const serverNow: Readable<number | null> = readable<number | null>(null, (set) => {
	let timer: ReturnType<typeof setTimeout> | undefined;
	const tick = () => {
		const now = serverNowMs();
		set(now);
		const delay = now === null ? 1000 : 1000 - (now % 1000) + 5;
		timer = setTimeout(tick, delay);
	};
	const unsub = serverClock.subscribe(() => {
		clearTimeout(timer);
		tick();
	});
	return () => {
		clearTimeout(timer);
		unsub();
	};
});

// ---- internal state -------------------------------------------------------------

interface Inflight {
	promise: Promise<void>;
	again: boolean;
	manual: boolean;
}

const s = {
	running: false,
	generation: 0,
	mutation: 0,
	inflight: null as Inflight | null,
	failures: 0,
	lastPresence: null as Presence | null,
	armedPresence: null as Presence | null,
	armedBase: 0,
	pollTimer: undefined as ReturnType<typeof setTimeout> | undefined,
	refetchTimer: undefined as ReturnType<typeof setTimeout> | undefined,
	cueTimer: undefined as ReturnType<typeof setTimeout> | undefined,
	lastFetchEnd: 0,
	lastApplied: 0,
	screens: 0,
	listScreens: 0,
	dialogs: 0,
	lastInput: 0,
	idle: false,
	prevWaiting: null as boolean | null,
	lastNotice: null as number | null,
	seenSinceNotice: false,
	attempts: new Map<string, { count: number; at: number }>(),
	bands: new Map<string, Band | 'over'>(),
	submitting: new Map<string, Promise<void>>(),
	releasing: new Set<string>(),
	openedRead: false,
	noticeSeenHere: false,
	removeListeners: null as (() => void) | null
};

// ---- time and step helpers --------------------------------------------------------

export function parseTime(text: unknown): number | null {
	if (typeof text !== 'string' || text === '') return null;
	const ms = Date.parse(text);
	return Number.isFinite(ms) ? ms : null;
}

export function msUntil(text: unknown, nowMs: number | null | undefined): number | null {
	const t = parseTime(text);
	return t === null || nowMs === null || nowMs === undefined ? null : t - nowMs;
}

export function formatDuration(ms: number): string {
	if (!(ms >= 0)) return '0 s';
	const sec = Math.floor(ms / 1000);
	if (sec < 60) return `${sec} s`;
	const min = Math.floor(sec / 60);
	if (sec < 180) return sec % 60 ? `${min} min ${sec % 60} s` : `${min} min`;
	if (sec < 3600) return `${min} min`;
	const h = Math.floor(sec / 3600);
	if (sec < 86400) return min % 60 ? `${h}h ${min % 60}m` : `${h}h`;
	const d = Math.floor(sec / 86400);
	return h % 24 ? `${d}d ${h % 24}h` : `${d}d`;
}

export function deadlineBand(ms: number | null | undefined): Band {
	if (ms === null || ms === undefined || !Number.isFinite(ms) || ms >= 180_000) return 'far';
	return ms < 90_000 ? 'last' : 'warn';
}

export function formatCountdown(ms: number): string {
	if (!(ms > 0)) return '0:00';
	if (ms >= HOUR_MS) return formatDuration(ms);
	const sec = Math.floor(ms / 1000);
	return `${Math.floor(sec / 60)}:${String(sec % 60).padStart(2, '0')}`;
}

export function nextTaskText(ms: number): string {
	const n = Math.max(1, Math.ceil((typeof ms === 'number' && Number.isFinite(ms) ? ms : 0) / 60000));
	return n < 60 ? `Next task in ${n} min` : `Next task in ${Math.floor(n / 60)} h ${n % 60} min`;
}

export function formatTaskDate(text: string, nowMs?: number | null, timeZone?: string): string {
	const t = parseTime(text);
	if (t === null) return '';
	const parts = (ms: number) =>
		Object.fromEntries(
			new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23', timeZone })
				.formatToParts(ms)
				.map((p) => [p.type, p.value])
		);
	const p = parts(t);
	const sameYear = nowMs !== undefined && nowMs !== null && parts(nowMs).year === p.year;
	return sameYear ? `${p.month} ${p.day}, ${p.hour}:${p.minute}` : `${p.month} ${p.day}, ${p.year}, ${p.hour}:${p.minute}`;
}

export type Step = 'capture' | 'answer' | 'add' | 'links' | 'confirm';

export function taskSteps(item: { type: string }): Step[] {
	if (isAnswerTask(item)) return ['answer', 'add'];
	if (item.type === 'social_profile_links') return ['capture', 'links'];
	return ['capture', 'add', 'confirm'];
}

export interface StepFacts {
	opened?: boolean;
	files?: number;
	links?: number;
	answered?: boolean;
	filesEnough?: boolean;
}

export function currentStep(steps: readonly Step[], f: StepFacts): number {
	const done = (step: Step) => {
		if (step === 'capture') return !!f.opened || (f.files ?? 0) > 0 || (f.links ?? 0) > 0;
		if (step === 'answer') return !!f.answered;
		if (step === 'add') return !!f.filesEnough;
		return false;
	};
	for (let i = 0; i < steps.length; i++) if (!done(steps[i])) return i;
	return Math.max(0, steps.length - 1);
}

export const stepState = (index: number, current: number) => (index < current ? 'done' : index === current ? 'current' : 'locked');

// ---- presence ---------------------------------------------------------------

const TOUCH_UA = /Android|iPhone|iPad|iPod/;

export function tasksPresence(): Presence {
	const doc = typeof document === 'undefined' ? undefined : document;
	if (!doc) return 'background';
	const visible = doc.visibilityState === 'visible';
	const ua = typeof navigator !== 'undefined' ? navigator.userAgent : '';
	const touch = TOUCH_UA.test(ua) || (/Macintosh/.test(ua) && (navigator.maxTouchPoints ?? 0) > 1);
	const focused = touch ? visible : typeof doc.hasFocus === 'function' && doc.hasFocus();
	const idle = mono() - s.lastInput >= IDLE_MS;
	if (!visible || !focused || idle) return 'background';
	if (s.listScreens > 0 && s.screens === s.listScreens && s.dialogs === 0) return 'screen';
	return 'app';
}

function baseInterval(p: Presence): number {
	return p === 'screen' || (p === 'app' && s.screens > 0) ? FAST_MS : SLOW_MS;
}

export function backedOff(base: number, failures: number): number {
	return Math.min(base * 2 ** Math.min(failures, 5), BACKOFF_CAP_MS);
}

const timerMs = (ms: number) => Math.min(Math.max(0, ms), MAX_TIMER_MS);

export function armPoll(): void {
	clearTimeout(s.pollTimer);
	s.pollTimer = undefined;
	if (!s.running || get(tasksOff) || get(tasksStatus)?.configured !== true) return;
	const p = tasksPresence();
	s.armedPresence = p;
	s.armedBase = baseInterval(p);
	s.pollTimer = setTimeout(() => void pollNow(false), timerMs(backedOff(s.armedBase, s.failures)));
}

async function pollNow(again: boolean): Promise<void> {
	await refreshTasks(again);
	armPoll();
}

export function presenceChanged(regained: boolean): void {
	const previous = s.lastPresence;
	const p = tasksPresence();
	s.lastPresence = p;
	if (!s.running || get(tasksStatus) === null) return;
	if (p === 'screen' && previous !== 'screen') {
		void pollNow(true);
		return;
	}
	if (regained && p !== 'background' && mono() - s.lastFetchEnd > REGAINED_MS) {
		void pollNow(false);
		return;
	}
	if (p !== s.armedPresence || baseInterval(p) !== s.armedBase) armPoll();
}

function noteInput(): void {
	const wasIdle = mono() - s.lastInput >= IDLE_MS;
	s.lastInput = mono();
	if (wasIdle) presenceChanged(false);
}

function listen(): () => void {
	if (typeof window === 'undefined' || typeof window.addEventListener !== 'function') return () => {};
	const opts = { capture: true, passive: true } as const;
	const inputs = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'touchstart'];
	const regained = () => {
		s.lastInput = mono();
		presenceChanged(true);
	};
	const changed = () => presenceChanged(true);
	const visibility = () => {
		if (typeof document !== 'undefined' && document.visibilityState === 'visible') s.lastInput = mono();
		presenceChanged(true);
		scheduleDeadlineCues();
	};
	for (const e of inputs) window.addEventListener(e, noteInput, opts);
	window.addEventListener('focus', regained);
	window.addEventListener('blur', changed);
	document?.addEventListener?.('visibilitychange', visibility);
	return () => {
		for (const e of inputs) window.removeEventListener(e, noteInput, opts);
		window.removeEventListener('focus', regained);
		window.removeEventListener('blur', changed);
		document?.removeEventListener?.('visibilitychange', visibility);
	};
}

// ---- screens and dialogs ---------------------------------------------------------

export function enterTasksScreen(kind: 'list' | 'other' = 'other'): () => void {
	s.screens++;
	if (kind === 'list') s.listScreens++;
	onTasksScreen.set(true);
	s.lastInput = mono();
	if (s.running && get(tasksStatus) !== null && mono() - s.lastApplied > STALE_ON_ENTER_MS && s.lastPresence !== 'screen') {
		s.lastPresence = tasksPresence();
		void pollNow(false);
	} else presenceChanged(false);
	let left = false;
	return () => {
		if (left) return;
		left = true;
		s.screens--;
		if (kind === 'list') s.listScreens--;
		onTasksScreen.set(s.screens > 0);
		presenceChanged(false);
	};
}

export function enterTasksDialog(): () => void {
	s.dialogs++;
	presenceChanged(false);
	let left = false;
	return () => {
		if (left) return;
		left = true;
		s.dialogs--;
		presenceChanged(false);
	};
}

// ---- fetching ------------------------------------------------------------------

export function refreshTasks(again = false, manual = false): Promise<void> {
	const f = s.inflight;
	if (f) {
		if (again || manual) f.again = true;
		if (manual) {
			f.manual = true;
			return f.promise.then(() => s.inflight?.promise ?? undefined);
		}
		return f.promise;
	}
	return startFetch(manual);
}

function startFetch(manual: boolean): Promise<void> {
	const entry: Inflight = { promise: Promise.resolve(), again: false, manual: false };
	entry.promise = fetchTasks(manual).finally(() => {
		if (s.inflight !== entry) return;
		s.inflight = null;
		if (entry.again) void startFetch(entry.manual);
	});
	s.inflight = entry;
	return entry.promise;
}

async function fetchTasks(manual: boolean): Promise<void> {
	if (!s.running || get(tasksOff) || get(tasksStatus)?.configured !== true) return;
	const gen = s.generation;
	let client: TasksClient;
	try {
		client = await getTasksClient();
	} catch {
		return;
	}
	if (gen !== s.generation) return;
	const mutation = s.mutation;
	const presence = tasksPresence();
	s.lastPresence = presence;
	tasksLoading.set(true);
	const started = mono();
	try {
		const raw = await client.fetch(presence, manual && presence === 'screen');
		if (gen !== s.generation) return;
		const readAt = (started + mono()) / 2;
		if (mutation !== s.mutation) {
			if (s.inflight) s.inflight.again = true;
		} else {
			applyList(raw, presence, readAt);
			s.failures = 0;
			tasksError.set(null);
		}
	} catch (raw) {
		if (gen !== s.generation) return;
		const e = toTasksError(raw);
		s.failures++;
		tasksError.set(e);
		if (e.code === 'NOT_CONFIGURED') {
			tasksStatus.set({ ...NOT_CONFIGURED_STATUS });
			armPoll();
		}
	} finally {
		if (gen === s.generation) {
			s.lastFetchEnd = mono();
			tasksLoading.set(false);
		}
	}
}

function applyList(raw: unknown, presence: Presence, readAt: number): void {
	const list = normalizeTasksList(raw);
	const server = parseTime(list.server_now);
	if (server !== null) serverClock.set({ serverMs: server, perfAt: readAt });
	detectTimedOut(list);
	noteNewTasks(list, presence);
	tasksAskedAs.set(presence);
	setSnapshot(list);
	tasksFetchCount.update((n) => n + 1);
	s.lastApplied = mono();
	scheduleDeadlineRefetch();
}

function setSnapshot(list: TasksList | null): void {
	tasksSnapshot.set(list);
	if (list && s.openedRead) {
		const active = new Set(list.active.map((a) => a.assignment_id));
		const opened = get(tasksOpened);
		const kept = opened.filter((id) => active.has(id));
		if (kept.length !== opened.length) {
			tasksOpened.set(kept);
			void setItem('tasks.opened', kept).catch(() => {});
		}
	}
	scheduleDeadlineCues();
}

function detectTimedOut(list: TasksList): void {
	const prev = get(tasksSnapshot);
	const now = serverNowMs();
	if (!list.enabled || !prev || now === null) return;
	const listed = new Set([...list.offers, ...list.active, ...list.submitted].map((i) => i.assignment_id));
	const sent = get(sentAssignments);
	for (const a of prev.active) {
		const id = a.assignment_id;
		if (listed.has(id) || sent.has(id) || s.submitting.has(id) || s.releasing.has(id)) continue;
		const due = parseTime(a.due_at);
		if (due !== null && due <= now) tasksTimedOut.set(id);
	}
}

function noteNewTasks(list: TasksList, presence: Presence): void {
	const waiting = list.enabled && list.tasks_waiting;
	if (presence === 'screen') s.seenSinceNotice = true;
	const on = get(tasksNotifications);
	const status = get(tasksStatus);
	if (
		on &&
		!status?.pushPlatform &&
		s.prevWaiting === false &&
		waiting &&
		tasksPresence() === 'background' &&
		(s.lastNotice === null || Date.now() - s.lastNotice >= NOTICE_GAP_MS || s.seenSinceNotice)
	) {
		s.lastNotice = Date.now();
		s.seenSinceNotice = false;
		void getTasksClient().then((c) => c.notify('New task available', 'Open Quelvo to take it.'));
	}
	if (on && s.prevWaiting === false && waiting) playTaskCue('new');
	s.prevWaiting = waiting;
}

// ---- deadlines ------------------------------------------------------------------

export function scheduleDeadlineRefetch(): void {
	clearTimeout(s.refetchTimer);
	s.refetchTimer = undefined;
	const list = get(tasksSnapshot);
	const now = serverNowMs();
	if (!s.running || !list || now === null) return;
	const deadlines: { key: string; at: number; tries: number }[] = [];
	const add = (key: string, text: string | undefined, tries = 1) => {
		const at = parseTime(text);
		if (at !== null) deadlines.push({ key: `${key} ${text}`, at, tries });
	};
	for (const o of list.offers) add(o.assignment_id, o.accept_by);
	for (const a of list.active) add(a.assignment_id, a.due_at);
	add('progress', list.progress?.resets_at);
	if (list.empty?.reason === 'waiting') add('empty', list.empty.next_at, 3);
	const keys = new Set(deadlines.map((d) => d.key));
	for (const k of s.attempts.keys()) if (!keys.has(k)) s.attempts.delete(k);
	let due = false;
	let earliest = Infinity;
	for (const d of deadlines) {
		const tried = s.attempts.get(d.key);
		const count = tried?.count ?? 0;
		if (count >= d.tries) continue;
		let at = d.at + 2000;
		if (tried && count >= 1) at = Math.max(at, tried.at + (count === 1 ? 5000 : 15000));
		if (at <= now) {
			s.attempts.set(d.key, { count: count + 1, at: now });
			due = true;
		} else earliest = Math.min(earliest, at);
	}
	if (due) {
		void refreshTasks(true);
		return;
	}
	if (earliest < Infinity) s.refetchTimer = setTimeout(scheduleDeadlineRefetch, timerMs(earliest - now));
}

export function scheduleDeadlineCues(): void {
	clearTimeout(s.cueTimer);
	s.cueTimer = undefined;
	const list = get(tasksSnapshot);
	const now = serverNowMs();
	if (!s.running || !list || now === null) return;
	const active = new Set(list.active.map((a) => a.assignment_id));
	for (const k of s.bands.keys()) if (!active.has(k)) s.bands.delete(k);
	const visible = typeof document !== 'undefined' && document.visibilityState === 'visible';
	let next = Infinity;
	for (const a of list.active) {
		const id = a.assignment_id;
		if (s.submitting.has(id)) continue;
		const due = parseTime(a.due_at);
		if (due === null) continue;
		const previous = s.bands.get(id);
		if (due <= now) {
			if (visible) {
				if (previous !== undefined && previous !== 'over') playTaskCue('over');
				s.bands.set(id, 'over');
			}
			continue;
		}
		const band = deadlineBand(due - now);
		if (visible) {
			const cue = previous === 'over' ? null : deadlineCueFor(previous as Band | undefined, band);
			if (cue) playTaskCue(cue);
			s.bands.set(id, band);
		}
		const edge = band === 'far' ? due - 180_000 : band === 'warn' ? due - 90_000 : due;
		next = Math.min(next, edge);
	}
	if (next < Infinity) s.cueTimer = setTimeout(scheduleDeadlineCues, timerMs(next - now + 50));
}

// ---- changes ------------------------------------------------------------------

const mutate = () => s.mutation++;

function dropAssignment(id: string): void {
	mutate();
	if (get(tasksTimedOut) === id) tasksTimedOut.set(null);
	const l = get(tasksSnapshot);
	if (l) {
		setSnapshot({
			...l,
			offers: l.offers.filter((i) => i.assignment_id !== id),
			active: l.active.filter((i) => i.assignment_id !== id)
		});
	}
}

export async function acceptTask(id: string): Promise<TaskItem> {
	const gen = s.generation;
	const client = await getTasksClient();
	try {
		const item = await client.accept(id);
		if (gen === s.generation) {
			mutate();
			const l = get(tasksSnapshot);
			if (l) {
				setSnapshot({
					...l,
					offers: l.offers.filter((i) => i.assignment_id !== id),
					active: [...l.active.filter((i) => i.assignment_id !== item.assignment_id), item]
				});
			}
			playTaskCue('take');
		}
		return item;
	} catch (raw) {
		const e = toTasksError(raw);
		if (e.code === 'ASSIGNMENT_EXPIRED' && gen === s.generation) dropAssignment(id);
		throw e;
	} finally {
		void refreshTasks(true);
	}
}

export async function releaseTask(id: string): Promise<void> {
	const gen = s.generation;
	const client = await getTasksClient();
	s.releasing.add(id);
	try {
		try {
			await client.release(id);
		} catch (raw) {
			const e = toTasksError(raw);
			if (e.code !== 'ASSIGNMENT_EXPIRED') throw e;
		}
		if (gen === s.generation) {
			dropAssignment(id);
			await client.draftClear(id).catch(() => {});
			void refreshTasks(true);
		}
	} finally {
		s.releasing.delete(id);
	}
}

const isoSeconds = (ms: number) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

export function submitTask(item: TaskItem, outcome: 'captured' | 'nothing_to_capture', reason = '', withoutFiles?: boolean): Promise<void> {
	const id = item.assignment_id;
	const running = s.submitting.get(id);
	if (running) return running;
	const run = doSubmit(item, outcome, reason, withoutFiles);
	const tracked = run.finally(() => {
		if (s.submitting.get(id) === tracked) s.submitting.delete(id);
		scheduleDeadlineCues();
	});
	s.submitting.set(id, tracked);
	return tracked;
}

async function doSubmit(item: TaskItem, outcome: 'captured' | 'nothing_to_capture', reason: string, withoutFiles?: boolean): Promise<void> {
	const id = item.assignment_id;
	const gen = s.generation;
	submitStates.update((m) => ({ ...m, [id]: { phase: 'submitting' } }));
	let rejected = 0;
	try {
		const client = await getTasksClient();
		try {
			if (!item.nonce) throw { code: 'NOT_ACCEPTED' } satisfies TasksError;
			const r = await client.submit({
				assignmentId: id,
				taskId: item.task_id,
				nonce: item.nonce,
				outcome,
				reason: outcome === 'captured' ? '' : reason,
				withoutFiles: withoutFiles ?? (outcome === 'nothing_to_capture' && !isAnswerTask(item))
			});
			rejected = r.linksRejected?.length ?? 0;
		} catch (raw) {
			const e = toTasksError(raw);
			if (e.code !== 'ALREADY_SUBMITTED') {
				if (e.code === 'ASSIGNMENT_EXPIRED' && gen === s.generation) {
					dropAssignment(id);
					await client.draftClear(id).catch(() => {});
				}
				throw e;
			}
		}
		if (gen !== s.generation) return;
		mutate();
		sentAssignments.update((set) => new Set(set).add(id));
		const now = serverNowMs();
		const sent: SentItem = { assignment_id: id, type: item.type, outcome };
		for (const k of ['platform', 'profile_url', 'post_url', 'open_url', 'open_kind', 'profile_label'] as const) {
			if (item[k] !== undefined) sent[k] = item[k];
		}
		if (now !== null) sent.submitted_at = isoSeconds(now);
		const l = get(tasksSnapshot);
		if (l) {
			setSnapshot({
				...l,
				offers: l.offers.filter((i) => i.assignment_id !== id),
				active: l.active.filter((i) => i.assignment_id !== id),
				submitted: [sent, ...l.submitted.filter((i) => i.assignment_id !== id)]
			});
		}
		tasksSentNote.set(rejected === 0 ? '' : rejected === 1 ? 'Sent. 1 link was not taken.' : `Sent. ${rejected} links were not taken.`);
		playTaskCue('sent');
		await client.draftClear(id).catch(() => {});
		void refreshTasks(true);
	} finally {
		submitStates.update((m) => {
			const next = { ...m };
			delete next[id];
			return next;
		});
	}
}

export async function setPlatforms(ids: string[]): Promise<void> {
	const gen = s.generation;
	const client = await getTasksClient();
	try {
		const raw = await client.setPlatforms(ids);
		if (gen === s.generation) {
			mutate();
			const block = normalizePlatforms(raw);
			const l = get(tasksSnapshot);
			if (l && block) setSnapshot({ ...l, platforms: block });
		}
	} catch (raw) {
		throw toTasksError(raw);
	} finally {
		if (gen === s.generation) void refreshTasks(true);
	}
}

// ---- reading --------------------------------------------------------------------

export type Located = { kind: 'active' | 'offer'; item: TaskItem } | { kind: 'submitted'; item: SentItem } | null;

export function locate(list: TasksList | null, id: string): Located {
	if (!list) return null;
	const a = list.active.find((i) => i.assignment_id === id);
	if (a) return { kind: 'active', item: a };
	const o = list.offers.find((i) => i.assignment_id === id);
	if (o) return { kind: 'offer', item: o };
	const t = list.submitted.find((i) => i.assignment_id === id);
	return t ? { kind: 'submitted', item: t } : null;
}

export function noteTaskOpened(id: string): void {
	const opened = get(tasksOpened);
	if (opened.includes(id)) return;
	const next = [...opened, id].slice(-OPENED_KEEP);
	tasksOpened.set(next);
	void setItem('tasks.opened', next).catch(() => {});
}

async function readOpened(): Promise<void> {
	try {
		const raw = await getItem('tasks.opened');
		const ids = Array.isArray(raw) ? raw.filter((v): v is string => typeof v === 'string' && v !== '').slice(-OPENED_KEEP) : [];
		tasksOpened.set(ids);
	} catch {
		tasksOpened.set([]);
	}
	s.openedRead = true;
	const l = get(tasksSnapshot);
	if (l) setSnapshot(l);
}

export async function hasSeenFirstUseNotice(): Promise<boolean> {
	if (s.noticeSeenHere) return true;
	try {
		return (await getItem('tasks.noticeSeen')) === true;
	} catch {
		return false;
	}
}

export async function rememberFirstUseNotice(): Promise<void> {
	s.noticeSeenHere = true;
	try {
		await setItem('tasks.noticeSeen', true);
	} catch (err) {
		console.warn('[tasks] could not persist the first-use notice:', err);
	}
}

export function acknowledgeTimedOut(): void {
	tasksTimedOut.set(null);
}

/** Whether the application's tasks client is configured. */
export async function tasksConfigured(): Promise<boolean> {
	const status = get(tasksStatus) ?? (await (await getTasksClient()).status());
	return status.configured;
}

// ---- lifecycle -----------------------------------------------------------------

function reset(): void {
	clearTimeout(s.pollTimer);
	clearTimeout(s.refetchTimer);
	clearTimeout(s.cueTimer);
	s.pollTimer = s.refetchTimer = s.cueTimer = undefined;
	s.generation++;
	s.mutation++;
	s.inflight = null;
	tasksSnapshot.set(null);
	tasksError.set(null);
	serverClock.set(null);
	tasksTimedOut.set(null);
	tasksAskedAs.set(null);
	tasksLoading.set(false);
	sentAssignments.set(new Set());
	tasksOpened.set([]);
	s.openedRead = false;
	s.bands.clear();
	s.attempts.clear();
	s.lastPresence = null;
	s.armedPresence = null;
	s.prevWaiting = null;
	s.lastApplied = 0;
}

async function startSequence(): Promise<void> {
	const gen = s.generation;
	if (get(tasksStatus) === null) {
		const status = await (await getTasksClient()).status();
		if (!s.running) return;
		tasksStatus.set(status);
	}
	if (get(tasksStatus)?.configured !== true || gen !== s.generation) return;
	startShareIntake('/tasks');
	if (get(tasksOff)) return;
	await startTasksPush();
	await loadCuePreferences();
	await readOpened();
	if (s.running && !get(tasksOff) && gen === s.generation) await pollNow(false);
}

export function startTasksPolling(): void {
	if (s.running) return;
	s.running = true;
	s.prevWaiting = null;
	s.lastNotice = null;
	s.seenSinceNotice = false;
	s.failures = 0;
	s.lastInput = mono();
	s.lastPresence = tasksPresence();
	s.removeListeners = listen();
	void startSequence().catch((err) => console.warn('[tasks] start failed:', err));
}

export function stopTasksPolling(): void {
	s.running = false;
	stopTasksPush();
	stopShareIntake();
	s.removeListeners?.();
	s.removeListeners = null;
	reset();
	tasksOff.set(false);
}

export function setTasksOff(off: boolean): void {
	if (get(tasksOff) === off) return;
	tasksOff.set(off);
	if (!s.running) return;
	if (off) {
		stopTasksPush();
		reset();
	} else {
		s.failures = 0;
		s.prevWaiting = null;
		s.lastNotice = null;
		s.seenSinceNotice = false;
		s.lastPresence = tasksPresence();
		void startSequence().catch((err) => console.warn('[tasks] start failed:', err));
	}
}

/** For tests: the store's counters as they stand. */
export function storeInternals() {
	return { failures: s.failures, running: s.running, armedBase: s.armedBase, screens: s.screens, dialogs: s.dialogs };
}
