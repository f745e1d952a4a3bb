import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { startStandInServer, type StandInServer } from '../../tests/support/standInServer.js';

vi.mock('./api', async (original) => {
	const m = await original<typeof import('./api')>();
	return { ...m, apiClient: new m.ApiClient({ baseURL: 'http://placeholder', sleep: async () => {} }) };
});
vi.mock('./navigate', () => ({ navigate: vi.fn(() => Promise.resolve()) }));
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn(), debug: vi.fn(), trace: vi.fn() }));
vi.mock('./notifications', () => ({
	isPermissionGranted: vi.fn(async () => true),
	requestPermission: vi.fn(async () => 'granted'),
	sendNotification: vi.fn()
}));

const { apiClient } = await import('./api');
const { navigate } = await import('./navigate');
const { sendNotification } = await import('./notifications');
const session = await import('./sessionStore');
const presence = await import('./workerPresence');
const teardown = await import('./workerDeletedTeardown');
const { toasts } = await import('./toasts');

const bearer = (workerId: string) => `h.${btoa(JSON.stringify({ worker_id: workerId })).replace(/=+$/, '')}.s`;
const listing = (workers: unknown, workerId = 'w-1') => ({ kind: 'listing' as const, workerId, workers });
const S = (workerId: string | null, settled: boolean, misses: number, toreDown = false) => ({ workerId, settled, misses, toreDown });

describe('presence step', () => {
	const me = [{ worker_id: 'w-1' }];
	const others = [{ worker_id: 'w-9' }];
	it.each([
		['never seen, missing', S(null, false, 0), listing(others), S('w-1', false, 0), false],
		['seen, missing once', S('w-1', true, 0), listing(others), S('w-1', true, 1), false],
		['seen, missing twice', S('w-1', true, 1), listing(others), S('w-1', true, 2, true), true],
		['missing once, then present', S('w-1', true, 1), listing(me), S('w-1', true, 0), false],
		['first sighting', S(null, false, 0), listing(me), S('w-1', true, 0), false],
		['an empty list is undecided', S('w-1', true, 1), listing([]), S('w-1', true, 1), false],
		['not a list is undecided', S('w-1', true, 1), listing({ error: 'x' }), S('w-1', true, 1), false],
		['torn down already', S('w-1', true, 2, true), listing(others), S('w-1', true, 2, true), false],
		['another worker starts over', S('w-0', true, 1), listing(others), S('w-1', false, 0), false],
		['unreachable changes nothing', S('w-1', true, 1), { kind: 'unreachable' as const, error: new Error('x') }, S('w-1', true, 1), false],
		['pool changes nothing', S('w-1', true, 1), { kind: 'pool' as const }, S('w-1', true, 1), false],
		['unidentified changes nothing', S('w-1', true, 1), { kind: 'unidentified' as const }, S('w-1', true, 1), false]
	])('%s', (_, state, reading, next, torn) => {
		expect(presence.presenceStep(state, reading)).toEqual({ state: next, teardown: torn });
	});
});

// Commands of the teardown and the sign-out it runs.
const COMMANDS = [
	'bundle_session_tombstone_worker',
	'pairing_mark_removed',
	'compute_user_stop',
	'pool_worker_clear',
	'auth_clear_token',
	'auth_set_token',
	'auth_refresh_clear',
	'asset_set_backend_url',
	'bundle_session_clear',
	'asset_wipe_session_bundles',
	'secrets_delete'
];

let server: StandInServer;
let bridge: StandIn;
beforeAll(async () => {
	server = await startStandInServer();
	apiClient.getInstance().defaults.baseURL = server.url;
});
afterAll(() => server.close());
beforeEach(() => {
	server.reset();
	bridge = installStandInBridge(globalThis, {
		store: { 'compute.accessToken': bearer('w-1'), 'compute.userKey': 'acct' },
		answers: Object.fromEntries(COMMANDS.map((n) => [n, { result: null }]))
	});
	session.userData.set({ userAccount: 'acct', idToken: bearer('w-1') });
	apiClient.setAccessToken(bearer('w-1'));
	presence.resetWorkerPresenceState();
	teardown.clearWorkerDeletedNotice();
	vi.mocked(navigate).mockClear();
	vi.mocked(sendNotification).mockClear();
	for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

const sent = () => bridge.names().filter((n) => COMMANDS.includes(n) && n !== 'auth_set_token' && n !== 'secrets_delete');

describe('removal teardown', () => {
	const info = { endpoint: 'POST /api/device/workerSignIn', status: 409, serverMessage: 'gone', workerId: 'w-1' };

	it('on a full disk says the log-out could not finish, keeps the saved session and still shows node setup', async () => {
		toasts.clear();
		const full = { error: 'The disk is full: the setting was not saved.' };
		bridge.answers['plugin:store|set_many'] = full;
		bridge.answers['plugin:store|delete'] = full;
		teardown.rearmWorkerDeletedTeardown('w-1');
		await teardown.handleWorkerDeleted(info);
		expect(get(toasts)).toEqual([
			expect.objectContaining({
				message:
					'The log-out could not finish: The disk is full: the setting was not saved. Still saved on this device: compute.accessToken, compute.userKey.',
				type: 'error',
				duration: 0
			})
		]);
		expect(bridge.store.get('compute.accessToken')).toBe(bearer('w-1'));
		expect(bridge.store.get('compute.userKey')).toBe('acct');
		expect(bridge.names()).not.toContain('secrets_delete');
		expect(get(teardown.workerDeletedNotice)).toBe('This device was removed from the account. Pair it again to continue.');
		expect(navigate).toHaveBeenCalledWith('/onboarding', true);
	}, 20_000);

	it('runs in full the first time, and shortened for a worker already torn down', async () => {
		teardown.rearmWorkerDeletedTeardown('w-1');
		await teardown.handleWorkerDeleted(info);
		expect(sent()).toEqual([
			'bundle_session_tombstone_worker',
			'pairing_mark_removed',
			'compute_user_stop',
			'auth_clear_token',
			'pool_worker_clear',
			'auth_refresh_clear',
			'asset_set_backend_url',
			'bundle_session_clear',
			'asset_wipe_session_bundles',
			'compute_user_stop'
		]);
		expect(bridge.calls.find((c) => c.name === 'bundle_session_tombstone_worker')?.args).toEqual({ workerId: 'w-1' });
		expect(get(teardown.workerDeletedNotice)).toBe('This device was removed from the account. Pair it again to continue.');
		expect(get(teardown.workerWasDeleted)).toBe(true);
		expect(sendNotification).toHaveBeenCalledWith('Device removed from account', {
			body: 'This device was removed from the account. Pair it again to continue.'
		});
		expect(navigate).toHaveBeenCalledWith('/onboarding', true);
		expect([...bridge.store.keys()].filter((k) => k.startsWith('compute.'))).toEqual([]);
		expect(vi.mocked(console.error).mock.calls.map((c) => String(c[0])).join('\n')).toMatch(
			/\[worker-deleted\][\s\S]*POST \/api\/device\/workerSignIn[\s\S]*WORKER_DELETED[\s\S]*409[\s\S]*gone[\s\S]*w-1/
		);

		// The same worker again in this page: no stop, no notice to the desktop.
		bridge.calls.length = 0;
		session.userData.set({ userAccount: 'acct', idToken: bearer('w-1') });
		vi.mocked(sendNotification).mockClear();
		await teardown.handleWorkerDeleted(info);
		expect(sent()).toEqual([
			'bundle_session_tombstone_worker',
			'pairing_mark_removed',
			'auth_clear_token',
			'pool_worker_clear',
			'auth_refresh_clear',
			'asset_set_backend_url',
			'bundle_session_clear',
			'asset_wipe_session_bundles',
			'compute_user_stop'
		]);
		expect(sendNotification).not.toHaveBeenCalled();
		expect(vi.mocked(console.warn).mock.calls.map((c) => String(c[0]))).toContain(
			'[worker-deleted] teardown skipped for w-1: already torn down in this process; session cleared again and pairing shown (clearHttpIdentity, clearLocalState, routeToPairing)'
		);
	}, 20_000);

	it('ignores a stale removal and clears nothing', async () => {
		await teardown.handleWorkerDeleted({ ...info, workerId: 'w-old' });
		expect(sent()).toEqual([]);
		expect(get(teardown.workerDeletedNotice)).toBeNull();
		expect(bridge.store.get('compute.userKey')).toBe('acct');
		expect(console.error).toHaveBeenCalledWith(
			"[worker-deleted] teardown skipped for w-old: stale — this device's session is w-1 now; nothing written, nothing cleared"
		);
	});

	it('goes on past a failing step and names it', async () => {
		teardown.rearmWorkerDeletedTeardown('w-1');
		bridge.answers.pairing_mark_removed = { error: 'no data folder' };
		bridge.answers.compute_user_stop = { error: 'stuck' };
		await teardown.handleWorkerDeleted(info);
		expect(sent()).toContain('pool_worker_clear');
		expect(navigate).toHaveBeenCalledWith('/onboarding', true);
		expect(vi.mocked(console.warn).mock.calls.map((c) => String(c[0]))).toContain("[worker-deleted] teardown step 'stopCompute' failed:");
	}, 30_000);
});

describe('presence checks against the worker list', () => {
	it('tears down after the worker was seen and then missed in two listings, once', async () => {
		teardown.rearmWorkerDeletedTeardown('w-1');
		server.script('/api/device/getAllWorkers', [
			{ body: [{ worker_id: 'w-9' }] },
			{ body: [{ worker_id: 'w-1' }] },
			{ body: [{ worker_id: 'w-9' }] },
			{ body: [{ worker_id: 'w-9' }] }
		]);
		await presence.checkWorkerPresence();
		await presence.checkWorkerPresence();
		await presence.checkWorkerPresence();
		expect(sent()).toEqual([]);
		await presence.checkWorkerPresence();
		expect(sent()).toContain('bundle_session_tombstone_worker');
		expect(server.hitsOf('/api/device/getAllWorkers')[0].query.get('app_pub_key')).toBe('acct');
	}, 20_000);

	it('shares one check between simultaneous callers', async () => {
		server.script('/api/device/getAllWorkers', [{ body: [{ worker_id: 'w-1' }] }]);
		await Promise.all([presence.checkWorkerPresence(), presence.checkWorkerPresence()]);
		expect(server.hitsOf('/api/device/getAllWorkers')).toHaveLength(1);
	});

	it.each([
		['a fresh listing without the worker tears down at once', { body: [{ worker_id: 'w-9' }] }, true],
		['the worker present keeps the pairing', { body: [{ worker_id: 'w-1' }] }, false],
		['an empty list keeps the pairing', { body: [] }, false],
		['an unreachable list keeps the pairing', { status: 500, body: {} }, false]
	])('after a remote stop: %s', async (_, answer, torn) => {
		teardown.rearmWorkerDeletedTeardown('w-1');
		server.script('/api/device/getAllWorkers', [answer]);
		await presence.verifyRemoteStop();
		expect(sent().includes('bundle_session_tombstone_worker')).toBe(torn);
	}, 20_000);

	it('listens to remote stops and polls every 10 minutes until stopped', async () => {
		vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
		try {
			server.script('/api/device/getAllWorkers', [{ body: [{ worker_id: 'w-1' }] }]);
			const stop = await presence.setupRemoteStopSync();
			expect(bridge.listening('compute_stopped_remotely')).toBe(1);
			await vi.advanceTimersByTimeAsync(presence.PRESENCE_POLL_MS - 1);
			expect(server.hitsOf('/api/device/getAllWorkers')).toHaveLength(0);
			await vi.advanceTimersByTimeAsync(1);
			for (let i = 0; i < 200 && server.hitsOf('/api/device/getAllWorkers').length === 0; i++) await new Promise((r) => setImmediate(r));
			expect(server.hitsOf('/api/device/getAllWorkers')).toHaveLength(1);
			stop();
			expect(bridge.listening('compute_stopped_remotely')).toBe(0);
			await vi.advanceTimersByTimeAsync(presence.PRESENCE_POLL_MS * 2);
			expect(server.hitsOf('/api/device/getAllWorkers')).toHaveLength(1);
		} finally {
			vi.useRealTimers();
		}
	});
});
