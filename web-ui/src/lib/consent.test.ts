import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { normalizeTasksList } from './taskRecords';

vi.mock('./navigate', () => ({ navigate: vi.fn(() => Promise.resolve()) }));
vi.mock('./tasksStore', async (original) => {
	const m = await original<typeof import('./tasksStore')>();
	return { ...m, releaseTask: vi.fn(async () => {}), refreshTasks: vi.fn(async () => {}), setTasksOff: vi.fn() };
});

const consent = await import('./consent');
const { navigate } = await import('./navigate');
const tasks = await import('./tasksStore');
const { userData } = await import('./sessionStore');

let bridge: StandIn;
function install(store: Record<string, unknown>) {
	bridge = installStandInBridge(globalThis, { store, answers: { tasks_status: { result: { pushPlatform: null } } } });
}
const stored = () => bridge.store.get('tasks.consent') as Record<string, unknown>;

beforeEach(() => {
	consent.resetConsent();
	userData.set({ userAccount: 'acct', idToken: 't' });
	vi.mocked(navigate).mockClear();
	vi.mocked(tasks.releaseTask).mockReset();
	tasks.tasksList.set(null);
	(globalThis as Record<string, unknown>).location = { pathname: '/tasks/a-1', protocol: 'quelvo-app:', host: 'localhost' };
});

describe('resolving the state', () => {
	const on = (version = 1) => ({ state: 'enabled', at: '2026-01-31T18:00:00Z', version });
	const off = { state: 'disabled', at: '2026-01-31T18:00:00Z' };
	it.each([
		['nothing stored', undefined, {}, 'undecided'],
		['agreed', { acct: on() }, {}, 'enabled'],
		['agreed to version 0', { acct: on(0) }, {}, 'undecided'],
		['turned off', { acct: off }, {}, 'disabled'],
		['another account agreed', { other: on() }, {}, 'undecided'],
		['unreadable value', 'yes', {}, 'undecided'],
		['a malformed record', { acct: { state: 'enabled', at: 'x' } }, {}, 'undecided'],
		['a standalone node inherits the account', { acct: on() }, { 'compute.isPoolWorker': true, 'compute.poolWorkerId': 'p-1' }, 'enabled'],
		['a standalone node own record wins', { acct: on(), 'standalone:p-1': off }, { 'compute.isPoolWorker': true, 'compute.poolWorkerId': 'p-1' }, 'disabled']
	])('%s', async (_, records, extra, state) => {
		install({ ...(records === undefined ? {} : { 'tasks.consent': records }), ...extra });
		expect(await consent.loadConsent()).toBe(state);
		expect(get(consent.consentState)).toBe(state);
	});

	it('shares a load and lets a reset win over an older one', async () => {
		install({ 'tasks.consent': { acct: on() } });
		const a = consent.loadConsent();
		expect(consent.loadConsent()).toBe(a);
		consent.resetConsent();
		await a;
		expect(get(consent.consentState)).toBeNull();
	});
});

describe('the guard', () => {
	it.each([
		['/compute', null, 'pass'],
		['/tasks', null, 'wait'],
		['/tasks/', 'undecided', 'ask'],
		['/tasks/platforms', 'enabled', 'open'],
		['/tasks/a-1', 'disabled', 'ask'],
		['/tasksx', 'undecided', 'pass']
	] as const)('%s with %s → %s', (path, state, decision) => {
		expect(consent.guardDecision(path, state)).toBe(decision);
	});

	it('holds a navigation while the state is unknown, then opens the page or asks', async () => {
		install({ 'tasks.consent': { acct: { state: 'enabled', at: 'x', version: 1 } } });
		const cancel = vi.fn();
		consent.guardNavigation({ to: { url: new URL('quelvo-app://localhost/tasks/platforms?x=1') }, willUnload: false, cancel });
		expect(cancel).toHaveBeenCalled();
		await vi.waitFor(() => expect(navigate).toHaveBeenCalledWith('/tasks/platforms?x=1'));

		consent.resetConsent();
		install({});
		consent.guardNavigation({ to: { url: new URL('quelvo-app://localhost/tasks') }, willUnload: false, cancel });
		await vi.waitFor(() => expect(get(consent.consentQuestion)).toEqual({ target: '/tasks' }));
	});

	it('gives an open question a target only when it has none', () => {
		consent.askConsent(null);
		consent.askConsent('/tasks/a');
		consent.askConsent('/tasks/b');
		expect(get(consent.consentQuestion)).toEqual({ target: '/tasks/a' });
	});
});

describe('agree, not now and turning off', () => {
	it('agrees once, goes to the target, and keeps an equal record as it was', async () => {
		install({ 'tasks.consent': { other: { state: 'disabled', at: 'x' } } });
		await consent.loadConsent();
		consent.askConsent('/tasks/platforms');
		await consent.agreeConsent();
		expect(Object.keys(stored())).toEqual(['other', 'acct']);
		expect(stored().acct).toMatchObject({ state: 'enabled', version: 1 });
		expect((stored().acct as { at: string }).at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
		expect(navigate).toHaveBeenCalledWith('/tasks/platforms');
		expect(get(consent.consentQuestion)).toBeNull();
		const first = JSON.stringify(stored());
		await consent.agreeConsent();
		expect(JSON.stringify(stored())).toBe(first);
	});

	it('not now writes nothing; a question from the compute page stays there', async () => {
		install({});
		consent.askConsent(null);
		consent.notNow();
		expect(bridge.store.has('tasks.consent')).toBe(false);
		consent.askConsent(null);
		await consent.agreeConsent();
		expect(navigate).not.toHaveBeenCalled();
	});

	it('turns off releasing each assignment in turn, leaves the tasks pages and records it', async () => {
		install({ 'tasks.consent': { acct: { state: 'enabled', at: 'x', version: 1 } } });
		await consent.loadConsent();
		tasks.tasksList.set(normalizeTasksList({ enabled: true, active: [{ assignment_id: 'a-1' }, { assignment_id: 'a-2' }] }));
		const order: string[] = [];
		vi.mocked(tasks.releaseTask).mockImplementation(async (id) => void order.push(id));
		await consent.turnOffTasks();
		expect(order).toEqual(['a-1', 'a-2']);
		expect(navigate).toHaveBeenCalledWith('/compute', true);
		expect(stored().acct).toMatchObject({ state: 'disabled' });
		expect(get(consent.consentState)).toBe('disabled');
	});

	it('stops at a failing release before anything is written', async () => {
		install({ 'tasks.consent': { acct: { state: 'enabled', at: 'x', version: 1 } } });
		await consent.loadConsent();
		tasks.tasksList.set(normalizeTasksList({ enabled: true, active: [{ assignment_id: 'a-1' }, { assignment_id: 'a-2' }] }));
		vi.mocked(tasks.releaseTask).mockImplementation(async (id) => {
			if (id === 'a-1') throw new Error('ASSIGNMENT_EXPIRED');
		});
		await expect(consent.turnOffTasks()).rejects.toThrow('ASSIGNMENT_EXPIRED');
		expect(tasks.releaseTask).toHaveBeenCalledTimes(1);
		expect(stored().acct).toMatchObject({ state: 'enabled' });
		expect(get(consent.consentState)).toBe('enabled');
	});

	it.each([
		[null, true, false, 'none'],
		['enabled', true, false, 'none'],
		['undecided', true, false, 'ask'],
		['disabled', true, true, 'ask'],
		['undecided', false, false, 'none'],
		['enabled', false, true, 'confirm'],
		['enabled', false, false, 'disable']
	] as const)('toggle from %s, on=%s, active=%s → %s', (state, on, active, decision) => {
		expect(consent.toggleDecision(state, on, active)).toBe(decision);
	});
});
