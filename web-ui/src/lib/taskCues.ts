import { get, writable } from 'svelte/store';
import { getItem, setItem } from './sessionStore';
import { getTasksClient } from './tasksClient';

// The tasks notifications preference and the cues: short vibrations and, for
// new tasks, a short sound. The desktop registers no push token, so the push
// operations here do nothing.

export type HapticsKind = 'soft' | 'strong';
export type SoundKind = 'hiss' | 'rattle';
export type Cue = 'tap' | 'new' | 'take' | 'sent' | 'warn' | 'last' | 'over';
export type Band = 'far' | 'warn' | 'last' | 'over';

export const tasksNotifications = writable(true);
export const tasksHaptics = writable(true);
export const tasksHapticsKind = writable<HapticsKind>('soft');
export const tasksSound = writable(false);
export const tasksSoundKind = writable<SoundKind>('hiss');

export interface Segment {
	ms: number;
	level: number;
	crest: number;
	hold: number;
}

const seg = (ms: number, level: number, crest: number, hold = 0.2): Segment => ({ ms, level, crest, hold });

export const taskCuePatterns: Record<Cue, { vibrate: number[]; hiss: Segment[]; rattle: Segment[] }> = {
	tap: { vibrate: [20], hiss: [], rattle: [] },
	new: { vibrate: [35, 80, 35], hiss: [seg(210, 0.15, 0.5, 0.9), seg(210, 0.15, 0.5, 0.9), seg(210, 0.15, 0.5, 0.9)], rattle: [seg(850, 0.15, 0.65)] },
	take: { vibrate: [40], hiss: [], rattle: [] },
	sent: { vibrate: [35, 70, 55], hiss: [], rattle: [] },
	warn: { vibrate: [60], hiss: [], rattle: [] },
	last: { vibrate: [60, 90, 60], hiss: [], rattle: [] },
	over: { vibrate: [250], hiss: [], rattle: [] }
};

/** Vibrations (even places) ×2.5 and pauses ×1.3 for the strong kind. */
export function vibrationFor(cue: Cue, kind: HapticsKind): number[] {
	const p = taskCuePatterns[cue].vibrate;
	return kind === 'strong' ? p.map((ms, i) => Math.round(ms * (i % 2 === 0 ? 2.5 : 1.3))) : p.slice();
}

/** 129 gain points of one segment: a raised-cosine rise to the crest, a hold, a fall. */
export function envelope(s: Segment, points = 129): number[] {
	const a = s.crest - s.hold / 2;
	const b = s.crest + s.hold / 2;
	const out: number[] = [];
	for (let i = 0; i < points; i++) {
		const u = i / (points - 1);
		let g: number;
		if (u < a) g = s.level * (0.5 - 0.5 * Math.cos((Math.PI * u) / a));
		else if (u <= b) g = s.level;
		else g = s.level * (0.5 + 0.5 * Math.cos((Math.PI * (u - b)) / (1 - b)));
		out.push(g);
	}
	out[0] = 0;
	out[points - 1] = 0;
	return out;
}

export function deadlineCueFor(previous: Band | undefined | null, band: Band): Cue | null {
	if (!previous || previous === band) return null;
	if (band === 'last') return 'last';
	if (previous === 'far' && band === 'warn') return 'warn';
	return null;
}

// ---- preferences --------------------------------------------------------------

let notificationsRead: Promise<boolean> | null = null;
let cuesRead: Promise<void> | null = null;
let unprime: (() => void) | undefined;

export function tasksNotificationsOn(): Promise<boolean> {
	notificationsRead ??= getItem('tasks.notifications').then(
		(v) => v !== false,
		() => true
	).then((on) => {
		tasksNotifications.set(on);
		return on;
	});
	return notificationsRead;
}

export async function setTasksNotifications(on: boolean): Promise<true> {
	await setItem('tasks.notifications', on);
	tasksNotifications.set(on);
	notificationsRead = Promise.resolve(on);
	return true;
}

export async function allowTasksNotifications(): Promise<'granted'> {
	return 'granted';
}

export function loadCuePreferences(): Promise<void> {
	cuesRead ??= (async () => {
		try {
			const [h, hk, s, sk] = await Promise.all(['tasks.haptics', 'tasks.hapticsKind', 'tasks.sound', 'tasks.soundKind'].map((k) => getItem(k)));
			tasksHaptics.set(h !== false);
			tasksHapticsKind.set(hk === 'strong' ? 'strong' : 'soft');
			tasksSound.set(s === true);
			tasksSoundKind.set(sk === 'rattle' ? 'rattle' : 'hiss');
			// The output may only start inside a gesture of the person's.
			if (s === true) unprime ??= primeAudioOnFirstPress();
		} catch {
			// the defaults stay
		}
	})();
	return cuesRead;
}

export async function startTasksPush(): Promise<void> {
	await Promise.all([tasksNotificationsOn(), loadCuePreferences()]);
}
export function stopTasksPush(): void {}
export async function forgetTasksPush(): Promise<void> {}
export function pushOnTasksScreen(): void {}
export function pushAfterPoll(): void {}

/** For tests: the next reads go to the settings store again. */
export function resetCuePreferences(): void {
	notificationsRead = null;
	cuesRead = null;
	unprime?.();
	unprime = undefined;
	tasksNotifications.set(true);
	tasksHaptics.set(true);
	tasksHapticsKind.set('soft');
	tasksSound.set(false);
	tasksSoundKind.set('hiss');
}

export async function setTasksHaptics(on: boolean): Promise<void> {
	await setItem('tasks.haptics', on);
	tasksHaptics.set(on);
	if (on) vibrate(vibrationFor('take', get(tasksHapticsKind)));
}

export async function setTasksHapticsKind(kind: HapticsKind): Promise<void> {
	await setItem('tasks.hapticsKind', kind);
	tasksHapticsKind.set(kind);
	vibrate(vibrationFor('new', kind));
}

export async function setTasksSound(on: boolean): Promise<void> {
	if (on) wakeAudio();
	await setItem('tasks.sound', on);
	tasksSound.set(on);
	if (on) void playSegments('new', get(tasksSoundKind));
}

export async function setTasksSoundKind(kind: SoundKind): Promise<void> {
	wakeAudio();
	await setItem('tasks.soundKind', kind);
	tasksSoundKind.set(kind);
	void playSegments('new', kind);
}

// ---- playing ------------------------------------------------------------------

const visible = () => typeof document !== 'undefined' && document.visibilityState === 'visible';

export function vibrate(pattern: number[]): void {
	if (!pattern.length) return;
	const nav = typeof navigator !== 'undefined' ? (navigator as Navigator & { vibrate?: (p: number[]) => boolean }) : undefined;
	if (nav && typeof nav.vibrate === 'function') {
		try {
			nav.vibrate(pattern);
		} catch {
			// ignored
		}
		return;
	}
	getTasksClient()
		.then((c) => c.haptic(pattern))
		.catch(() => {});
}

export function playTaskCue(cue: Cue): void {
	if (!visible()) return;
	if (get(tasksHaptics)) vibrate(vibrationFor(cue, get(tasksHapticsKind)));
	if (get(tasksSound)) void playSegments(cue, get(tasksSoundKind));
}

const SOUND_FILES: Record<SoundKind, string> = { hiss: '/sounds/task-hiss.wav', rattle: '/sounds/task-rattle.wav' };
let audio: AudioContext | null | undefined;
const decoded = new Map<SoundKind, Promise<AudioBuffer>>();
let suspendTimer: ReturnType<typeof setTimeout> | undefined;

function output(): AudioContext | null {
	if (audio !== undefined) return audio;
	try {
		const Ctor = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
		audio = Ctor ? new Ctor() : null;
	} catch {
		audio = null;
	}
	return audio;
}

function wakeAudio(): void {
	const ctx = output();
	if (ctx && ctx.state === 'suspended') ctx.resume().catch(() => {});
}

function soundOf(ctx: AudioContext, kind: SoundKind): Promise<AudioBuffer> {
	let p = decoded.get(kind);
	if (!p) {
		p = fetch(SOUND_FILES[kind])
			.then((r) => r.arrayBuffer())
			.then((b) => ctx.decodeAudioData(b));
		p.catch(() => decoded.delete(kind));
		decoded.set(kind, p);
	}
	return p;
}

function suspendLater(ms: number): void {
	clearTimeout(suspendTimer);
	suspendTimer = setTimeout(() => {
		if (audio && audio.state === 'running') audio.suspend().catch(() => {});
	}, ms);
}

async function running(ctx: AudioContext): Promise<boolean> {
	if (ctx.state === 'running') return true;
	await Promise.race([ctx.resume().catch(() => {}), new Promise((r) => setTimeout(r, 250))]);
	return (ctx.state as string) === 'running';
}

async function playSegments(cue: Cue, kind: SoundKind): Promise<void> {
	const segments = taskCuePatterns[cue][kind];
	if (!segments.length) return;
	const ctx = output();
	if (!ctx) return;
	try {
		if (!(await running(ctx))) return;
		const buffer = await soundOf(ctx, kind);
		let at = ctx.currentTime + 0.02;
		for (const s of segments) {
			const length = Math.min(s.ms / 1000, buffer.duration);
			const src = ctx.createBufferSource();
			src.buffer = buffer;
			const gain = ctx.createGain();
			gain.gain.setValueCurveAtTime(Float32Array.from(envelope(s)), at, length);
			src.connect(gain).connect(ctx.destination);
			src.start(at, 0, length);
			at += length + 0.02;
		}
		const total = segments.reduce((n, s) => n + s.ms, 0) + 20 * (segments.length - 1);
		suspendLater(total + 1500);
	} catch {
		// no sound this time
	}
}

/** While sounds are on, the first press wakes the output and preloads the sound. */
export function primeAudioOnFirstPress(): () => void {
	if (typeof window === 'undefined' || typeof window.addEventListener !== 'function') return () => {};
	const on = () => {
		window.removeEventListener('pointerdown', on, { capture: true });
		if (!get(tasksSound)) return;
		const ctx = output();
		if (!ctx) return;
		wakeAudio();
		soundOf(ctx, get(tasksSoundKind)).catch(() => {});
		suspendLater(1500);
	};
	window.addEventListener('pointerdown', on, { capture: true, passive: true });
	return () => window.removeEventListener('pointerdown', on, { capture: true });
}
