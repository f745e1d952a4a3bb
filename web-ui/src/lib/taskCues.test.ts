import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { resetTasksClient } from './tasksClient';
import {
	resetCuePreferences,
	setTasksHaptics,
	setTasksHapticsKind,
	setTasksNotifications,
	tasksHaptics,
	tasksHapticsKind,
	tasksNotifications,
	tasksNotificationsOn,
	vibrationFor
} from './taskCues';

const g = globalThis as Record<string, unknown>;
const vibrations: number[][] = [];
let bridge: StandIn;
const ownNavigator = Object.getOwnPropertyDescriptor(globalThis, 'navigator');

beforeEach(() => {
	bridge = installStandInBridge(globalThis, { store: { 'tasks.notifications': true } });
	resetTasksClient();
	resetCuePreferences();
	vibrations.length = 0;
	const vibrate = (p: number[]) => (vibrations.push(Array.from(p)), true);
	Object.defineProperty(globalThis, 'navigator', { configurable: true, writable: true, value: { userAgent: 'test', vibrate } });
	g.document = { visibilityState: 'visible' };
});
afterEach(() => {
	if (ownNavigator) Object.defineProperty(globalThis, 'navigator', ownNavigator);
	else delete g.navigator;
	delete g.document;
});

const failWrites = () => (bridge.answers['plugin:store|set'] = { error: 'disk full' });

describe('cue preferences', () => {
	it('a setter changes the holder the store reads at once, and the once-per-run read follows it', async () => {
		expect(await tasksNotificationsOn()).toBe(true);
		await setTasksNotifications(false);
		expect(get(tasksNotifications)).toBe(false);
		expect(bridge.store.get('tasks.notifications')).toBe(false);
		expect(await tasksNotificationsOn()).toBe(false);
	});

	it('a failed write is thrown before the holder changes, and plays no preview', async () => {
		failWrites();
		await expect(setTasksNotifications(false)).rejects.toBe('disk full');
		await expect(setTasksHaptics(false)).rejects.toBe('disk full');
		await expect(setTasksHapticsKind('strong')).rejects.toBe('disk full');
		expect([get(tasksNotifications), get(tasksHaptics), get(tasksHapticsKind)]).toEqual([true, true, 'soft']);
		expect(vibrations).toEqual([]);
	});

	it('previews: the new cue in the chosen kind, the take cue when haptics turn on, nothing when off', async () => {
		await setTasksHapticsKind('strong');
		await setTasksHaptics(false);
		await setTasksHaptics(true);
		expect(vibrations).toEqual([vibrationFor('new', 'strong'), vibrationFor('take', 'strong')]);
		expect(vibrations[0]).toEqual([88, 104, 88]);
		expect(vibrationFor('last', 'strong')).toEqual([150, 117, 150]);
	});
});

// A stand-in for the web view's audio output: what was asked of it, in order.
class FakeAudio {
	static made: FakeAudio[] = [];
	state: 'suspended' | 'running' = 'suspended';
	asked: string[] = [];
	constructor() {
		FakeAudio.made.push(this);
	}
	resume() {
		this.asked.push('resume');
		this.state = 'running';
		return Promise.resolve();
	}
	suspend() {
		this.asked.push('suspend');
		this.state = 'suspended';
		return Promise.resolve();
	}
	decodeAudioData(b: ArrayBuffer) {
		this.asked.push(`decode ${b.byteLength}`);
		return Promise.resolve({ duration: 1 });
	}
}

describe('waking the audio output on the first press', () => {
	let win: EventTarget;
	let fetched: string[];
	// A fresh module: the output is made once per run.
	const freshCues = async () => {
		vi.resetModules();
		return import('./taskCues');
	};
	const press = () => win.dispatchEvent(new Event('pointerdown'));

	beforeEach(() => {
		FakeAudio.made = [];
		fetched = [];
		// The unit setup's window is the global object: give it events.
		win = new EventTarget();
		vi.stubGlobal('addEventListener', win.addEventListener.bind(win));
		vi.stubGlobal('removeEventListener', win.removeEventListener.bind(win));
		vi.stubGlobal('AudioContext', FakeAudio);
		vi.stubGlobal('fetch', async (url: string) => (fetched.push(url), { arrayBuffer: async () => new ArrayBuffer(4) }));
	});
	afterEach(() => {
		vi.useRealTimers();
		vi.unstubAllGlobals();
	});

	it('with sounds on, the first press wakes it, loads the chosen sound, and suspends it 1500 ms later; later presses do nothing', async () => {
		bridge.store.set('tasks.sound', true);
		bridge.store.set('tasks.soundKind', 'rattle');
		const cues = await freshCues();
		await cues.loadCuePreferences();
		expect(FakeAudio.made).toEqual([]);

		vi.useFakeTimers();
		press();
		expect(FakeAudio.made.length).toBe(1);
		const out = FakeAudio.made[0];
		await vi.advanceTimersByTimeAsync(1499);
		expect(out.asked).toEqual(['resume', 'decode 4']);
		expect(fetched).toEqual(['/sounds/task-rattle.wav']);
		await vi.advanceTimersByTimeAsync(1);
		expect(out.asked).toEqual(['resume', 'decode 4', 'suspend']);

		press();
		await vi.advanceTimersByTimeAsync(5000);
		expect(out.asked).toEqual(['resume', 'decode 4', 'suspend']);
		expect(FakeAudio.made.length).toBe(1);
	});

	it('with sounds off, or turned off before the press, a press makes no output', async () => {
		let cues = await freshCues();
		await cues.loadCuePreferences();
		press();
		expect(FakeAudio.made).toEqual([]);

		bridge.store.set('tasks.sound', true);
		cues = await freshCues();
		await cues.loadCuePreferences();
		cues.tasksSound.set(false);
		press();
		press();
		expect(FakeAudio.made).toEqual([]);
		expect(fetched).toEqual([]);
	});
});
