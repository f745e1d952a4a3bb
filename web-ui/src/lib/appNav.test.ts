import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { writable } from 'svelte/store';
import { activeTab, badgeText, linkAccessibleName, linkStatusWords, tabAccessibleName, tabsFor } from './appNav';
import { notificationFor, startNodeStatusNotifier, type NodeSnapshot } from './nodeStatusNotifier';

describe('tab bar', () => {
	it('has two entries on the desktop and three elsewhere', () => {
		expect(tabsFor(true).map((t) => t.name)).toEqual(['Run node', 'Tasks']);
		expect(tabsFor(false).map((t) => t.name)).toEqual(['Devices', 'Run node', 'Tasks']);
	});

	it.each([
		['/compute', 'compute'],
		['/tasks/a-1', 'tasks'],
		['/workers-activity/w-1', 'nodes'],
		['/settings', null],
		['/tasksx', null]
	])('%s is under %s', (path, key) => {
		expect(activeTab(tabsFor(false), path)?.key ?? null).toBe(key);
	});

	it.each([
		[0, '', false, 'Tasks'],
		[1, '1', true, 'Tasks, 1 new task available'],
		[7, '7', true, 'Tasks, 7 new tasks available'],
		[99_999, '99999', true, 'Tasks, 99999 new tasks available'],
		[100_000, '99999+', true, 'Tasks, 100000 new tasks available'],
		[0, '', true, 'Tasks, new task available']
	])('a count of %i reads %j', (count, text, badge, name) => {
		expect(badgeText(count)).toBe(text);
		expect(tabAccessibleName('Tasks', badge, count)).toBe(name);
	});
});

describe('connection words', () => {
	it.each([
		['paused', null, null, 'Paused'],
		['paused', 'Paused: on battery', null, 'Paused: on battery'],
		['connected', null, null, 'Connected to mother node'],
		['connected', '  ', null, 'Connected to mother node'],
		['disconnected', null, 'Running in your browser', 'Running in your browser'],
		['disconnected', null, null, 'Disconnected'],
		['reconnecting', 'x', 'y', 'Reconnecting…'],
		['standalone', null, null, 'Standalone node']
	] as const)('%s', (state, pause, owner, words) => {
		expect(linkStatusWords(state, pause, owner)).toBe(words);
	});

	it('names the link button with the device-spec words', () => {
		expect(linkAccessibleName('Connected to mother node.', ['Graphics: RTX 4090.', 'Cores: 16'])).toBe(
			'Connected to mother node. Graphics: RTX 4090. Cores: 16'
		);
	});
});

describe('node status notifier', () => {
	let pair: ReturnType<typeof writable<NodeSnapshot>>;
	let shown: Array<[string, string]>;
	let inView: boolean;
	let busy: boolean;
	let stop: () => void;

	beforeEach(() => {
		vi.useFakeTimers();
		pair = writable<NodeSnapshot>({ state: 'connected', running: true });
		shown = [];
		inView = false;
		busy = false;
		stop = startNodeStatusNotifier({
			pair,
			busy: () => busy,
			ownership: () => 'unknown',
			pauseReason: () => 'on battery power',
			windowInView: () => inView,
			notificationsOn: async () => true,
			permitted: async () => true,
			show: (title, body) => void shown.push([title, body])
		});
	});
	afterEach(() => {
		stop();
		vi.useRealTimers();
	});

	it('tells of a stop 10 s later, and of a second stop within 10 minutes not at all', async () => {
		pair.set({ state: 'disconnected', running: false });
		await vi.advanceTimersByTimeAsync(9_999);
		expect(shown).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(shown).toEqual([['Lite node stopped', 'The node on this computer is no longer running.']]);
		pair.set({ state: 'connected', running: true });
		pair.set({ state: 'disconnected', running: false });
		await vi.advanceTimersByTimeAsync(10_000);
		expect(shown).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(10 * 60_000);
		pair.set({ state: 'connected', running: true });
		pair.set({ state: 'disconnected', running: false });
		await vi.advanceTimersByTimeAsync(10_000);
		expect(shown).toHaveLength(2);
	});

	it.each([
		['the person pressed Stop', 'busy', 10_000],
		['the window is visible and focused', 'inView', 10_000]
	] as const)('says nothing when %s', async (_, what, wait) => {
		if (what === 'busy') busy = true;
		else inView = true;
		pair.set({ state: 'disconnected', running: false });
		await vi.advanceTimersByTimeAsync(wait);
		expect(shown).toEqual([]);
	});

	it('says nothing of a pause that ended within 10 s, and words a longer one', async () => {
		pair.set({ state: 'paused', running: true });
		await vi.advanceTimersByTimeAsync(5_000);
		pair.set({ state: 'connected', running: true });
		await vi.advanceTimersByTimeAsync(10_000);
		expect(shown).toEqual([]);
		pair.set({ state: 'paused', running: true });
		await vi.advanceTimersByTimeAsync(10_000);
		expect(shown).toEqual([['Lite node paused', 'On battery power. It resumes on its own.']]);
	});

	it('tells of a lost connection after 30 s while the node runs', async () => {
		pair.set({ state: 'reconnecting', running: true });
		await vi.advanceTimersByTimeAsync(29_999);
		expect(shown).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(shown).toEqual([['Connection lost', 'This computer is reconnecting to mother node.']]);
	});

	it('says nothing when notifications were off at its start', async () => {
		stop();
		stop = startNodeStatusNotifier({
			pair,
			busy: () => false,
			ownership: () => 'unknown',
			pauseReason: () => null,
			windowInView: () => false,
			notificationsOn: async () => false,
			permitted: async () => true,
			show: (title, body) => void shown.push([title, body])
		});
		pair.set({ state: 'disconnected', running: false });
		await vi.advanceTimersByTimeAsync(10_000);
		expect(shown).toEqual([]);
	});

	it('clears pending timers when stopped', async () => {
		pair.set({ state: 'disconnected', running: false });
		stop();
		await vi.advanceTimersByTimeAsync(10_000);
		expect(shown).toEqual([]);
	});

	it('words a stop when the node runs elsewhere, and a pause without reason', () => {
		expect(notificationFor('stopped', 'workingElsewhere', null).body).toBe('It runs in your browser now, not on this computer.');
		expect(notificationFor('paused', 'unknown', null).body).toBe('It resumes on its own.');
		expect(notificationFor('paused', 'unknown', 'battery low...').body).toBe('Battery low. It resumes on its own.');
	});
});
