import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { installTasksModel, type TasksModel } from '../../tests/support/tasksModel.js';
import { resetTasksClient } from './tasksClient';
import { resetCuePreferences } from './taskCues';
import * as store from './tasksStore';

const {
	acceptTask,
	currentStep,
	deadlineBand,
	enterTasksDialog,
	enterTasksScreen,
	formatCountdown,
	formatDuration,
	formatTaskDate,
	msUntil,
	nextTaskText,
	refreshTasks,
	releaseTask,
	setTasksOff,
	startTasksPolling,
	stepState,
	stopTasksPolling,
	submitTask,
	taskSteps
} = store;

// A window and document the store can watch: visibility, focus and input events.
const win = new EventTarget();
const doc = Object.assign(new EventTarget(), { visibilityState: 'visible' as DocumentVisibilityState, focused: true, hasFocus: () => doc.focused });
const g = globalThis as Record<string, unknown>;
g.addEventListener = win.addEventListener.bind(win);
g.removeEventListener = win.removeEventListener.bind(win);
g.document = doc;

const T0 = Date.parse('2026-03-01T12:00:00Z');
const iso = (ms: number) => new Date(ms).toISOString();
const offer = (id: string, extra: Record<string, unknown> = {}) => ({
	assignment_id: id,
	task_id: `t-${id}`,
	type: 'social_profile_links',
	links_since: '2026-01-01T00:00:00Z',
	...extra
});
const list = (extra: Record<string, unknown> = {}) => ({ enabled: true, offers: [], active: [], submitted: [], ...extra });

let bridge: StandIn;
let model: TasksModel;
async function start(lists: unknown[], script: Record<string, unknown> = {}) {
	bridge = installStandInBridge(globalThis, { store: script.store ?? {} });
	model = installTasksModel(globalThis, { lists, stamp: true, ...script });
	startTasksPolling();
	await vi.advanceTimersByTimeAsync(0);
}
const fetches = () => model.calls('tasks_fetch');
const shown: { title: string; body?: string }[] = [];
g.Notification = class {
	static permission = 'granted';
	constructor(title: string, options?: { body?: string }) {
		shown.push({ title, body: options?.body });
	}
};
const notices = () => shown;

beforeEach(() => {
	vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'], now: T0 });
	stopTasksPolling();
	store.tasksStatus.set(null);
	resetTasksClient();
	resetCuePreferences();
	doc.visibilityState = 'visible';
	doc.focused = true;
	shown.length = 0;
});
afterEach(() => {
	stopTasksPolling();
	vi.useRealTimers();
});

describe('polling', () => {
	it('fetches once at start with the presence, then every 5 minutes in the app outside the tasks screens', async () => {
		await start([list()]);
		expect(fetches().map((c) => c.args)).toEqual([{ presence: 'app', manual: false }]);
		await vi.advanceTimersByTimeAsync(299_999);
		expect(fetches().length).toBe(1);
		await vi.advanceTimersByTimeAsync(1);
		expect(fetches().length).toBe(2);
	});

	it('the list screen coming up fetches at once as "screen", and the next poll follows 60 s later', async () => {
		await start([list()]);
		await vi.advanceTimersByTimeAsync(20_000);
		const leave = enterTasksScreen('list');
		await vi.advanceTimersByTimeAsync(0);
		expect(fetches().at(-1)!.args.presence).toBe('screen');
		const n = fetches().length;
		await vi.advanceTimersByTimeAsync(59_999);
		expect(fetches().length).toBe(n);
		await vi.advanceTimersByTimeAsync(1);
		expect(fetches().length).toBe(n + 1);
		// A dialog over the list turns the presence into "app", still polled every minute.
		win.dispatchEvent(new Event('keydown'));
		const close = enterTasksDialog();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(fetches().at(-1)!.args.presence).toBe('app');
		close();
		leave();
	});

	it('counts a hidden window as background, and idleness after two minutes too', async () => {
		await start([list()]);
		doc.visibilityState = 'hidden';
		doc.dispatchEvent(new Event('visibilitychange'));
		await vi.advanceTimersByTimeAsync(300_000);
		expect(fetches().at(-1)!.args.presence).toBe('background');
		doc.visibilityState = 'visible';
		doc.dispatchEvent(new Event('visibilitychange'));
		expect(store.tasksPresence()).toBe('app');
		await vi.advanceTimersByTimeAsync(120_000);
		expect(store.tasksPresence()).toBe('background');
		win.dispatchEvent(new Event('pointerdown'));
		expect(store.tasksPresence()).toBe('app');
	});

	it.each([
		[60_000, 0, 60_000],
		[60_000, 2, 240_000],
		[300_000, 1, 600_000],
		[300_000, 3, 1_800_000],
		[60_000, 9, 1_800_000]
	])('backs off from %i ms after %i failures to %i ms', (base, failures, expected) => {
		expect(store.backedOff(base, failures)).toBe(expected);
	});

	it('after three failures in a row with the window hidden the next poll waits 30 minutes', async () => {
		doc.visibilityState = 'hidden';
		const fail = { error: { code: 'NETWORK', message: 'down' } };
		await start([fail, fail, fail, fail, list()]);
		await vi.advanceTimersByTimeAsync(600_000); // 5 min x 2
		await vi.advanceTimersByTimeAsync(1_200_000); // 5 min x 4
		expect(fetches().length).toBe(3);
		expect(get(store.tasksError)).toEqual({ code: 'NETWORK', message: 'down' });
		await vi.advanceTimersByTimeAsync(1_799_999);
		expect(fetches().length).toBe(3);
		await vi.advanceTimersByTimeAsync(1);
		expect(fetches().length).toBe(4);
	});

	it('NOT_CONFIGURED turns the feature off for the run', async () => {
		await start([{ error: { code: 'NOT_CONFIGURED' } }]);
		expect(get(store.tasksStatus)?.configured).toBe(false);
		await vi.advanceTimersByTimeAsync(3_600_000);
		await refreshTasks(true);
		expect(fetches().length).toBe(1);
	});
});

describe('single flight', () => {
	it('joins a running fetch, queues one follow-up for again, and makes it manual when asked', async () => {
		await start([list()]);
		const leave = enterTasksScreen('list');
		await vi.advanceTimersByTimeAsync(0);
		const n = fetches().length;
		const a = refreshTasks();
		const b = refreshTasks(true);
		const c = refreshTasks(true, true);
		const d = refreshTasks();
		await Promise.all([a, b, c, d]);
		expect(fetches().length).toBe(n + 2);
		expect(fetches().at(-1)!.args).toEqual({ presence: 'screen', manual: true });
		leave();
	});

	it('discards a list fetched before an accept and fetches again; the accepted one stays active', async () => {
		const before = list({ offers: [offer('a')] });
		await start([before]);
		let release!: () => void;
		const gate = new Promise<void>((r) => (release = r));
		const answers = [
			async () => (await gate, before),
			async () => list({ active: [offer('a', { nonce: 'n-a' })] })
		];
		bridge.answers.tasks_fetch = () => answers.shift()!();
		const applied = get(store.tasksFetchCount);
		const fetching = refreshTasks();
		await vi.advanceTimersByTimeAsync(0);
		bridge.answers.tasks_accept = async () => ({ ...offer('a'), nonce: 'n-a' });
		await acceptTask('a');
		expect(get(store.tasksSnapshot)!.active.map((i) => i.assignment_id)).toEqual(['a']);
		release();
		await fetching;
		await vi.advanceTimersByTimeAsync(0);
		expect(answers.length).toBe(0);
		expect(get(store.tasksFetchCount)).toBe(applied + 1);
		const snap = get(store.tasksSnapshot)!;
		expect([snap.offers.length, snap.active.map((i) => i.assignment_id)]).toEqual([0, ['a']]);
	});

	it('keeps a result that arrives after a reset from changing anything', async () => {
		await start([list()]);
		let release!: () => void;
		const gate = new Promise<void>((r) => (release = r));
		bridge.answers.tasks_fetch = async () => {
			await gate;
			return list({ offers: [offer('late')] });
		};
		const p = refreshTasks();
		await vi.advanceTimersByTimeAsync(0);
		setTasksOff(true);
		release();
		await p;
		expect(get(store.tasksSnapshot)).toBeNull();
		expect(get(store.tasksLoading)).toBe(false);
	});
});

describe('deadlines', () => {
	it('an offer whose accept_by passes is fetched once 2 s later', async () => {
		await start([list({ offers: [offer('a', { accept_by: iso(T0 + 10_000) })] })]);
		await vi.advanceTimersByTimeAsync(11_999);
		expect(fetches().length).toBe(1);
		await vi.advanceTimersByTimeAsync(1);
		expect(fetches().length).toBe(2);
		await vi.advanceTimersByTimeAsync(60_000);
		expect(fetches().length).toBe(2);
	});

	it('a waiting empty list is fetched up to three times: 2 s after, then 5 s and 15 s after the previous try', async () => {
		// The server's clock stays where the list says; the tries follow the local clock from there.
		const waiting = { enabled: true, offers: [], active: [], empty: { reason: 'waiting', next_at: iso(T0 + 1000) } };
		await start([waiting]);
		const at = (ms: number) => vi.advanceTimersByTimeAsync(ms);
		await at(2999);
		expect(fetches().length).toBe(1);
		await at(1);
		expect(fetches().length).toBe(2);
		await at(4999);
		expect(fetches().length).toBe(2);
		await at(1);
		expect(fetches().length).toBe(3);
		await at(15_000);
		expect(fetches().length).toBe(4);
		await at(120_000);
		expect(fetches().length).toBe(4);
	});

	it('plays "warn" and "last" as an active deadline nears, "over" once when it passes, then names it timed out', async () => {
		const haptics = () => bridge.calls.filter((c) => c.name === 'tasks_haptic').map((c) => (c.args as { pattern: number[] }).pattern);
		const active = offer('a', { due_at: iso(T0 + 200_000), nonce: 'n' });
		await start([list({ active: [active] }), list({ active: [active] })]);
		expect(haptics()).toEqual([]);
		await vi.advanceTimersByTimeAsync(21_000);
		expect(haptics()).toEqual([[60]]);
		await vi.advanceTimersByTimeAsync(90_000);
		expect(haptics()).toEqual([[60], [60, 90, 60]]);
		await vi.advanceTimersByTimeAsync(90_000);
		expect(haptics()).toEqual([[60], [60, 90, 60], [250]]);
		model.setLists([list({ server_now: iso(T0 + 400_000) })]);
		await refreshTasks();
		expect(get(store.tasksTimedOut)).toBe('a');
		store.acknowledgeTimedOut();
		expect(get(store.tasksTimedOut)).toBeNull();
	});

	it('does not call a sent assignment timed out', async () => {
		const active = offer('a', { due_at: iso(T0 + 1000), nonce: 'n' });
		await start([list({ active: [active] })]);
		await submitTask(get(store.tasksSnapshot)!.active[0], 'captured');
		model.setLists([list({ server_now: iso(T0 + 60_000) })]);
		await refreshTasks();
		expect(get(store.tasksTimedOut)).toBeNull();
	});
});

describe('the new-task notification', () => {
	const waiting = (w: boolean) => list({ tasks_waiting: w });
	it('comes on a change to waiting in the background, once in 3 hours unless the list was seen', async () => {
		await start([waiting(true)]);
		expect(notices().length).toBe(0); // the first fetch never notifies
		doc.visibilityState = 'hidden';
		model.setLists([waiting(false)]);
		await refreshTasks();
		model.setLists([waiting(true)]);
		await refreshTasks();
		await vi.advanceTimersByTimeAsync(0);
		expect(notices()).toEqual([{ title: 'New task available', body: 'Open Quelvo to take it.' }]);
		for (const w of [false, true]) {
			model.setLists([waiting(w)]);
			await refreshTasks();
		}
		await vi.advanceTimersByTimeAsync(0);
		expect(notices().length).toBe(1);
		// The list on screen: a fetch made as "screen" marks it seen.
		doc.visibilityState = 'visible';
		const leave = enterTasksScreen('list');
		await vi.advanceTimersByTimeAsync(0);
		expect(fetches().at(-1)!.args.presence).toBe('screen');
		leave();
		doc.visibilityState = 'hidden';
		for (const w of [false, true]) {
			model.setLists([waiting(w)]);
			await refreshTasks();
		}
		await vi.advanceTimersByTimeAsync(0);
		expect(notices().length).toBe(2);
	});

	it('stays silent while the window is in use, and with the preference off', async () => {
		await start([waiting(false), waiting(true)]);
		await refreshTasks();
		expect(notices().length).toBe(0);
		stopTasksPolling();
		resetCuePreferences();
		doc.visibilityState = 'hidden';
		await start([waiting(false)], { store: { 'tasks.notifications': false } });
		model.setLists([waiting(true)]);
		await refreshTasks();
		await vi.advanceTimersByTimeAsync(0);
		expect(notices().length).toBe(0);
	});
});

describe('changes', () => {
	it('submits once per assignment, moves it to sent and words the refused links', async () => {
		await start([list({ active: [offer('a', { nonce: 'n1' })] })]);
		model.reply('tasks_submit', { result: { status: 'submitted', linksRejected: [{ index: 0, link: 'l', code: 'X' }, { index: 1, link: 'm', code: 'X' }] } });
		const item = get(store.tasksSnapshot)!.active[0];
		const p1 = submitTask(item, 'captured');
		const p2 = submitTask(item, 'captured');
		expect(p1).toBe(p2);
		expect(get(store.submitStates)).toEqual({ a: { phase: 'submitting' } });
		await p1;
		expect(model.calls('tasks_submit').map((c) => c.args)).toEqual([
			{ assignmentId: 'a', taskId: 't-a', nonce: 'n1', outcome: 'captured', reason: '', withoutFiles: false }
		]);
		expect(get(store.submitStates)).toEqual({});
		expect(get(store.tasksSentNote)).toBe('Sent. 2 links were not taken.');
		const snap = get(store.tasksSnapshot)!;
		expect(snap.active).toEqual([]);
		expect(snap.submitted[0]).toMatchObject({ assignment_id: 'a', outcome: 'captured', submitted_at: '2026-03-01T12:00:00Z' });
		expect(get(store.sentAssignments).has('a')).toBe(true);
		expect(model.calls('tasks_draft_clear').length).toBe(1);
	});

	it.each([
		['ALREADY_SUBMITTED counts as sent', { error: { code: 'ALREADY_SUBMITTED' } }, null, true],
		['ASSIGNMENT_EXPIRED drops it and throws', { error: { code: 'ASSIGNMENT_EXPIRED' } }, 'ASSIGNMENT_EXPIRED', false],
		['another error keeps it', { error: { code: 'FILES_MISSING' } }, 'FILES_MISSING', true]
	])('%s', async (_, reply, thrown, listed) => {
		await start([list({ active: [offer('a', { nonce: 'n1' })] })]);
		model.reply('tasks_submit', reply);
		model.setLists([thrown === null ? list({ submitted: [{ assignment_id: 'a' }] }) : listed ? list({ active: [offer('a', { nonce: 'n1' })] }) : list()]);
		const got = await submitTask(get(store.tasksSnapshot)!.active[0], 'captured').then(
			() => null,
			(e) => e.code
		);
		expect(got).toBe(thrown);
		const snap = get(store.tasksSnapshot)!;
		const where = snap.active.length ? 'active' : snap.submitted.length ? 'submitted' : 'none';
		expect(where).toBe(thrown === null ? 'submitted' : listed ? 'active' : 'none');
	});

	it('fails without a nonce, and sends withoutFiles for nothing_to_capture on all but answer tasks', async () => {
		await start([
			list({
				active: [
					offer('a'),
					offer('b', { nonce: 'n' }),
					offer('c', { nonce: 'n', type: 'social_answer', question: { text: 'q', kind: 'number' } })
				]
			})
		]);
		const [a, b, c] = get(store.tasksSnapshot)!.active;
		await expect(submitTask(a, 'captured')).rejects.toEqual({ code: 'NOT_ACCEPTED' });
		await submitTask(b, 'nothing_to_capture', 'no_new_posts');
		await submitTask(c, 'nothing_to_capture', 'link_broken');
		expect(model.calls('tasks_submit').map((x) => [x.args.reason, x.args.withoutFiles])).toEqual([
			['no_new_posts', true],
			['link_broken', false]
		]);
	});

	it('an expired release counts as done; another failure changes nothing', async () => {
		await start([list({ active: [offer('a', { nonce: 'n' }), offer('b', { nonce: 'n' })] })]);
		model.reply('tasks_release', { error: { code: 'ASSIGNMENT_EXPIRED' } }, { error: { code: 'NETWORK' } });
		model.setLists([list({ active: [offer('b', { nonce: 'n' })] })]);
		await releaseTask('a');
		await expect(releaseTask('b')).rejects.toEqual({ code: 'NETWORK' });
		expect(get(store.tasksSnapshot)!.active.map((i) => i.assignment_id)).toEqual(['b']);
	});

	it('an expired accept drops the offer', async () => {
		await start([list({ offers: [offer('a'), offer('b')] })]);
		model.reply('tasks_accept', { error: { code: 'ASSIGNMENT_EXPIRED' } });
		model.setLists([{ hang: true }]);
		await expect(acceptTask('a')).rejects.toEqual({ code: 'ASSIGNMENT_EXPIRED' });
		expect(get(store.tasksSnapshot)!.offers.map((i) => i.assignment_id)).toEqual(['b']);
	});

	it('keeps at most 20 opened ids and drops those no longer active', async () => {
		const ids = Array.from({ length: 22 }, (_, i) => `a${i}`);
		await start([list({ active: ids.map((id) => offer(id)) })], { store: { 'tasks.opened': ['a0', 7, '', 'gone'] } });
		expect(get(store.tasksOpened)).toEqual(['a0']);
		for (const id of ids) store.noteTaskOpened(id);
		expect(get(store.tasksOpened)).toEqual(ids.slice(2));
		await vi.advanceTimersByTimeAsync(0);
		expect(bridge.store.get('tasks.opened')).toEqual(ids.slice(2));
		model.setLists([list({ active: [offer('a5')] })]);
		await refreshTasks();
		expect(get(store.tasksOpened)).toEqual(['a5']);
	});

	it('turning tasks off empties the list; on again fetches without a second status read', async () => {
		await start([list({ offers: [offer('a')] })]);
		setTasksOff(true);
		expect(get(store.tasksSnapshot)).toBeNull();
		setTasksOff(false);
		await vi.advanceTimersByTimeAsync(0);
		expect(get(store.tasksSnapshot)!.offers.length).toBe(1);
		expect(model.calls('tasks_status').length).toBe(1);
		expect(fetches().length).toBe(2);
	});
});

describe('time and step helpers', () => {
	it.each([
		[-1, '0 s'],
		[NaN, '0 s'],
		[59_999, '59 s'],
		[60_000, '1 min'],
		[125_000, '2 min 5 s'],
		[180_000, '3 min'],
		[3_599_000, '59 min'],
		[3_600_000, '1h'],
		[5_400_000, '1h 30m'],
		[86_400_000, '1d'],
		[90_000_000, '1d 1h']
	])('duration %d is %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

	it.each([
		[0, '0:00'],
		[61_500, '1:01'],
		[3_599_999, '59:59'],
		[3_600_000, '1h']
	])('countdown %d is %s', (ms, text) => expect(formatCountdown(ms)).toBe(text));

	it.each([
		[null, 'far'],
		[180_000, 'far'],
		[179_999, 'warn'],
		[90_000, 'warn'],
		[89_999, 'last'],
		[-5, 'last']
	] as const)('band of %s is %s', (ms, band) => expect(deadlineBand(ms)).toBe(band));

	it.each([
		[90_000, 'Next task in 2 min'],
		[0, 'Next task in 1 min'],
		[NaN, 'Next task in 1 min'],
		[3_600_000, 'Next task in 1 h 0 min'],
		[3_660_001, 'Next task in 1 h 2 min']
	])('next task in %d', (ms, text) => expect(nextTaskText(ms)).toBe(text));

	it('dates show the year only when it differs from now', () => {
		expect(formatTaskDate('2026-03-05T07:04:00Z', T0, 'UTC')).toBe('Mar 5, 07:04');
		expect(formatTaskDate('2025-12-31T23:00:00Z', T0, 'UTC')).toBe('Dec 31, 2025, 23:00');
		expect(formatTaskDate('2026-03-05T07:04:00Z', null, 'UTC')).toBe('Mar 5, 2026, 07:04');
		expect(formatTaskDate('soon', T0, 'UTC')).toBe('');
		expect(msUntil('2026-03-01T12:00:01Z', T0)).toBe(1000);
		expect(msUntil('', T0)).toBeNull();
	});

	it.each([
		['social_answer', ['answer', 'add']],
		['social_profile_links', ['capture', 'links']],
		['social_post_screenshot', ['capture', 'add', 'confirm']]
	])('steps of %s', (type, steps) => expect(taskSteps({ type })).toEqual(steps));

	it.each([
		[['capture', 'links'], {}, 0],
		[['capture', 'links'], { opened: true }, 1],
		[['capture', 'links'], { links: 1 }, 1],
		[['capture', 'add', 'confirm'], { files: 1 }, 1],
		[['capture', 'add', 'confirm'], { files: 1, filesEnough: true }, 2],
		[['answer', 'add'], { answered: true, filesEnough: true }, 1]
	] as const)('current step of %j with %j', (steps, facts, n) => expect(currentStep(steps, facts)).toBe(n));

	it('step states', () => expect([0, 1, 2].map((i) => stepState(i, 1))).toEqual(['done', 'current', 'locked']));
});
