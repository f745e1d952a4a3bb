import { derived, get, type Readable } from 'svelte/store';
import { computeBusy, computeIsRunning, computePauseLabel } from './computeLifecycle';
import { connectionState, type ConnectionState } from './connectionState';
import { isPermissionGranted, requestPermission, sendNotification } from './notifications';
import { runtimeOwnership, type Ownership } from './runtimeOwnership';
import { getItem } from './sessionStore';

// Tells the person, while the window is hidden or unfocused, that the node
// stopped, paused or lost its connection; at most once per event in 10 minutes.

export type NodeEvent = 'stopped' | 'paused' | 'reconnecting';

export const EVENT_DELAY_MS: Record<NodeEvent, number> = { stopped: 10_000, paused: 10_000, reconnecting: 30_000 };
export const NOTIFY_MEMORY_MS = 10 * 60_000;

export interface NodeSnapshot {
	state: ConnectionState;
	running: boolean;
}

/** The event a change of the watched pair stands for, if any. */
export function nodeEventOf(prev: NodeSnapshot, next: NodeSnapshot, busy: boolean): NodeEvent | null {
	if (prev.running && !next.running && !busy) return 'stopped';
	if (next.state === 'paused' && prev.state !== 'paused') return 'paused';
	if (next.state === 'reconnecting' && prev.state !== 'reconnecting' && next.running) return 'reconnecting';
	return null;
}

export function stillHolds(event: NodeEvent, now: NodeSnapshot): boolean {
	if (event === 'stopped') return !now.running;
	if (event === 'paused') return now.state === 'paused';
	return now.state === 'reconnecting' && now.running;
}

const sentence = (text: string) => {
	const t = text.trim().replace(/\.+$/, '');
	return `${t.charAt(0).toUpperCase()}${t.slice(1)}.`;
};

export function notificationFor(event: NodeEvent, ownership: Ownership, pauseReason: string | null): { title: string; body: string } {
	if (event === 'stopped') {
		return {
			title: 'Lite node stopped',
			body: ownership === 'workingElsewhere' ? 'It runs in your browser now, not on this computer.' : 'The node on this computer is no longer running.'
		};
	}
	if (event === 'paused') {
		const reason = pauseReason && pauseReason.trim() !== '' ? `${sentence(pauseReason)} ` : '';
		return { title: 'Lite node paused', body: `${reason}It resumes on its own.` };
	}
	return { title: 'Connection lost', body: 'This computer is reconnecting to mother node.' };
}

export interface NotifierSources {
	pair: Readable<NodeSnapshot>;
	busy: () => boolean;
	ownership: () => Ownership;
	pauseReason: () => string | null;
	/** Visible and focused. */
	windowInView: () => boolean;
	notificationsOn: () => Promise<boolean>;
	permitted: () => Promise<boolean>;
	show: (title: string, body: string) => void;
	now?: () => number;
}

/** Starts watching; answers the stop function (clears every pending timer). */
export function startNodeStatusNotifier(src: NotifierSources): () => void {
	const now = src.now ?? Date.now;
	const pending = new Map<NodeEvent, ReturnType<typeof setTimeout>>();
	const lastShown = new Map<NodeEvent, number>();
	const on = src.notificationsOn().catch(() => true);
	let prev: NodeSnapshot | null = null;
	let current: NodeSnapshot | null = null;
	let permission: Promise<boolean> | null = null;

	const fire = async (event: NodeEvent) => {
		pending.delete(event);
		if (!(await on) || !current || !stillHolds(event, current)) return;
		if (src.windowInView()) return;
		const last = lastShown.get(event);
		if (last !== undefined && now() - last < NOTIFY_MEMORY_MS) return;
		lastShown.set(event, now());
		try {
			permission ??= src.permitted().catch(() => false);
			if (!(await permission)) return;
			const { title, body } = notificationFor(event, src.ownership(), src.pauseReason());
			src.show(title, body);
		} catch (err) {
			console.warn('[node-push] notification failed:', err);
		}
	};

	const stop = src.pair.subscribe((snap) => {
		current = snap;
		if (prev === null) {
			prev = snap;
			return;
		}
		const event = nodeEventOf(prev, snap, src.busy());
		prev = snap;
		if (!event) return;
		const old = pending.get(event);
		if (old) clearTimeout(old);
		pending.set(
			event,
			setTimeout(() => void fire(event), EVENT_DELAY_MS[event])
		);
	});
	return () => {
		stop();
		for (const t of pending.values()) clearTimeout(t);
		pending.clear();
	};
}

/** The notifier over the application's own holders. */
export function startDesktopNodeStatusNotifier(): () => void {
	return startNodeStatusNotifier({
		pair: derived([connectionState, computeIsRunning], ([state, running]) => ({ state, running })),
		busy: () => get(computeBusy),
		ownership: () => get(runtimeOwnership),
		pauseReason: () => get(computePauseLabel),
		windowInView: () => document.visibilityState === 'visible' && document.hasFocus(),
		notificationsOn: async () => (await getItem<boolean>('devices.pushNotifications')) !== false,
		permitted: async () => {
			if (await isPermissionGranted()) return true;
			return (await requestPermission()) === 'granted';
		},
		show: (title, body) => void sendNotification(title, { body })
	});
}
