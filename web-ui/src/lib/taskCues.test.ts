import { afterEach, beforeEach, describe, expect, it } from 'vitest';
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
