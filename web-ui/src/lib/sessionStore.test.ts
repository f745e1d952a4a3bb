import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';

vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));

const session = await import('./sessionStore');
const { toasts } = await import('./toasts');

const QUEUED_TEARDOWN = ['auth_refresh_clear', 'asset_set_backend_url', 'bundle_session_clear', 'asset_wipe_session_bundles', 'compute_user_stop'];

let bridge: StandIn;
function install(store: Record<string, unknown>, answers: Record<string, unknown> = {}) {
	bridge = installStandInBridge(globalThis, {
		store,
		answers: {
			...Object.fromEntries([...QUEUED_TEARDOWN, 'secrets_set', 'secrets_delete'].map((n) => [n, { result: null }])),
			...answers
		}
	});
}

beforeEach(() => {
	for (const m of ['info', 'warn'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

describe('settings-store mirror', () => {
	it('restores a refresh token from the credential store after a reinstall and writes it back', async () => {
		install({}, { secrets_get: { result: 'r-kept' } });
		expect(await session.getItem('compute.refreshToken')).toBe('r-kept');
		expect(bridge.store.get('compute.refreshToken')).toBe('r-kept');
		expect(get(session.appStore)['compute.refreshToken']).toBe('r-kept');
	});

	it('asks the credential store only for the mirrored keys', async () => {
		install({}, { secrets_get: { result: 'x' } });
		expect(await session.getItem('compute.accessToken')).toBeUndefined();
		expect(bridge.names()).not.toContain('secrets_get');
	});

	it('answers nothing when the credential store fails', async () => {
		install({}, { secrets_get: { error: 'locked' } });
		expect(await session.getItem('compute.entityRefreshToken')).toBeUndefined();
	});

	it('mirrors writes and removals of the refresh tokens only', async () => {
		install({});
		await session.setItem('compute.refreshToken', 'r-1');
		await session.setItem('compute.accessToken', 'a-1');
		await session.removeItem('compute.entityRefreshToken');
		const secrets = bridge.calls.filter((c) => c.name.startsWith('secrets_')).map((c) => [c.name, c.args]);
		expect(secrets).toEqual([
			['secrets_set', { key: 'compute.refreshToken', value: 'r-1' }],
			['secrets_delete', { key: 'compute.entityRefreshToken' }]
		]);
	});

	it('moves the legacy wallet address to the account key', async () => {
		install({ 'compute.walletAddress': 'acct-legacy' });
		await session.initializeStore();
		expect(bridge.store.get('compute.userKey')).toBe('acct-legacy');
		expect(bridge.store.has('compute.walletAddress')).toBe(false);
		expect(get(session.appStore)).toEqual({ 'compute.userKey': 'acct-legacy' });
	});
});

describe('worker id of a bearer', () => {
	const jwt = (claims: unknown) => `h.${btoa(JSON.stringify(claims)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_')}.s`;
	it.each([
		['a claim', jwt({ worker_id: 'w-1' }), 'w-1'],
		['an empty claim', jwt({ worker_id: '' }), undefined],
		['a number', jwt({ worker_id: 5 }), undefined],
		['two parts', 'a.b', undefined],
		['not JSON', 'a.bm90IGpzb24.c', undefined],
		['nothing', undefined, undefined]
	])('%s', (_name, bearer, expected) => {
		expect(session.workerIdFromBearer(bearer)).toBe(expected);
	});
});

describe('disconnect', () => {
	it.each([
		['sign-out', QUEUED_TEARDOWN],
		['repair', QUEUED_TEARDOWN.filter((n) => n !== 'asset_set_backend_url')]
	] as const)('%s clears every user-bound surface in order', async (reason, expected) => {
		install({ 'compute.accessToken': 'a', 'compute.refreshToken': 'r', 'compute.userKey': 'k', 'tasks.consent': true });
		localStorage.setItem('workerId', 'w');
		session.setSessionData({ userAccount: 'k', idToken: 'a' });
		await session.disconnect(reason);
		expect(bridge.names().filter((n) => QUEUED_TEARDOWN.includes(n))).toEqual(expected);
		expect(Array.from(bridge.store.keys())).toEqual(['tasks.consent']);
		expect(bridge.calls.filter((c) => c.name === 'secrets_delete').map((c) => c.args)).toEqual([
			{ key: 'compute.refreshToken' },
			{ key: 'compute.entityRefreshToken' }
		]);
		if (reason === 'sign-out') expect(bridge.calls.find((c) => c.name === 'asset_set_backend_url')?.args).toEqual({ url: '' });
		expect(localStorage.getItem('workerId')).toBeNull();
		expect(get(session.userData)).toBeNull();
	}, 20000);

	it('goes on when a step fails', async () => {
		install({ 'compute.accessToken': 'a' }, { secrets_delete: { error: 'no keyring' } });
		await session.disconnect();
		expect(bridge.names()).toContain('compute_user_stop');
		expect(bridge.store.size).toBe(0);
	}, 20000);
});

describe('a sign-out and the saved session', () => {
	const FULL_DISK = { error: 'The disk is full: the setting was not saved.' };
	const SESSION = { 'compute.accessToken': 'a', 'compute.refreshToken': 'r', 'compute.userKey': 'k', 'compute.workerId-k': 'w' };

	it('removes every compute key in one save', async () => {
		install({ ...SESSION, 'tasks.consent': true });
		await session.disconnect();
		const many = bridge.calls.filter((c) => c.name === 'plugin:store|set_many');
		expect(many.map((c) => (c.args as { delete?: string[] }).delete)).toEqual([Object.keys(SESSION)]);
		const oneByOne = bridge.calls.filter((c) => c.name === 'plugin:store|delete' && (c.args as { key: string }).key in SESSION);
		expect(oneByOne).toEqual([]);
		expect(Array.from(bridge.store.keys())).toEqual(['tasks.consent']);
	}, 20000);

	it('on a full disk keeps the session whole, stops the rest, and says what is left', async () => {
		install({ ...SESSION }, { 'plugin:store|set_many': FULL_DISK, 'plugin:store|delete': FULL_DISK });
		session.setSessionData({ userAccount: 'k', idToken: 'a' });
		const ended = session.disconnect();
		await expect(ended).rejects.toBeInstanceOf(session.LogoutIncomplete);
		await expect(ended).rejects.toThrow(
			'The log-out could not finish: The disk is full: the setting was not saved. Still saved on this device: compute.accessToken, compute.refreshToken, compute.userKey, compute.workerId-k.'
		);
		// What the next start reads is the old session, whole, with its credential-store copies.
		expect(Object.fromEntries(bridge.store)).toEqual(SESSION);
		expect(bridge.names()).not.toContain('secrets_delete');
		expect(bridge.names().filter((n) => QUEUED_TEARDOWN.includes(n))).toEqual(QUEUED_TEARDOWN);
		expect(get(session.userData)).toBeNull();
	}, 20000);
});

describe('saying a sign-out left the session saved', () => {
	const left = () => new session.LogoutIncomplete(['compute.accessToken'], new Error('The disk is full: the setting was not saved.'));
	beforeEach(() => toasts.clear());

	it.each([
		['a sign-out that left the session', [left()], true, 1],
		['the same one met by two sign-outs', [left(), left()], true, 1],
		['another failure', [new Error('no keyring')], false, 0],
		['nothing thrown', [undefined], false, 0]
	])('%s', (_, errors, said, shown) => {
		for (const err of errors) expect(session.sayLogoutIncomplete(err)).toBe(said);
		const all = get(toasts);
		expect(all).toHaveLength(shown);
		if (shown) expect(all[0]).toMatchObject({ message: left().message, type: 'error', duration: 0 });
	});
});

describe('the worker id and its entity pair', () => {
	it.each([
		['exchanged: all three in one save', { token: 'e', refresh_token: 'er' }, { 'compute.workerId-k': 'w-1', 'compute.entityToken': 'e', 'compute.entityRefreshToken': 'er' }],
		['no exchange: the worker id alone', null, { 'compute.workerId-k': 'w-1' }]
	] as const)('%s', async (_name, pair, saved) => {
		const { authManagerClient } = await import('./authClients');
		vi.spyOn(authManagerClient, 'generate').mockImplementation(async () => {
			if (!pair) throw new Error('auth manager down');
			return { ...pair } as Awaited<ReturnType<typeof authManagerClient.generate>>;
		});
		install({}, { device_profile_collect: { result: {} }, bundle_session_set: { result: null } });
		session.setSessionData({ userAccount: 'k', idToken: 'a' });
		await session.setWorkerIdInStore('w-1');
		const writes = bridge.calls.filter((c) => c.name.startsWith('plugin:store|set'));
		expect(writes.map((c) => c.name)).toEqual(['plugin:store|set_many']);
		expect(Object.fromEntries(bridge.store)).toEqual(saved);
	}, 20000);
});

describe('bundle session', () => {
	it('declares an unknown platform when the device profile cannot be read, and never fails', async () => {
		install({}, { device_profile_collect: { result: {} }, bundle_session_set: { error: 'refused: tombstoned worker w-1' } });
		await session.pushBundleSession({ workerId: 'w-1', accessToken: 't', backendUrl: 'b', activityMonitorUrl: 'm' });
		const sent = bridge.calls.filter((c) => c.name === 'bundle_session_set');
		expect(sent.length).toBeGreaterThanOrEqual(1);
		const blob = JSON.parse((sent[0].args as { sessionJson: string }).sessionJson);
		expect(blob.platform).toEqual({ os: 'unknown', os_version: 0, device_type: 'unknown', app_version: 'unknown' });
		expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('bundle_session_set REFUSED by the host'));
	}, 20000);
});
