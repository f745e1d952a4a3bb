import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { startStandInServer, type StandInServer } from '../../tests/support/standInServer.js';

let server: StandInServer;
const base = () => server.url;

vi.mock('./authClients', async (original) => {
	const m = await original<typeof import('./authClients')>();
	return { ...m, signInClient: new m.SignInClient(() => base()), authManagerClient: new m.AuthManagerClient(() => `${base()}/am`) };
});
vi.mock('./api', async (original) => {
	const m = await original<typeof import('./api')>();
	return { ...m, apiClient: new m.ApiClient({ baseURL: 'http://placeholder', sleep: async () => {} }) };
});
vi.mock('./navigate', () => ({ navigate: vi.fn(() => Promise.resolve()) }));
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn(), debug: vi.fn(), trace: vi.fn() }));

const sp = await import('./settingsPage');
const { apiClient } = await import('./api');
const session = await import('./sessionStore');
const { navigate } = await import('./navigate');
const { toasts } = await import('./toasts');
const { get } = await import('svelte/store');

describe('paid data', () => {
	it.each([
		['sometimes', 'Windows', true, false, true, 'Windows unsure? Reported as unknown.', 'Let Windows detect paid data'],
		['auto', null, true, false, true, 'System unsure? Reported as unknown.', 'Let the system detect paid data'],
		['metered', 'Linux', false, true, false, 'Reported as paid data.', 'Let Linux detect paid data'],
		['unmetered', 'Linux', false, false, false, 'Reported as not paid.', 'Let Linux detect paid data']
	])('%s on %s', (stored, system, detectOn, paidOn, paidDisabled, status, label) => {
		expect(sp.paidDataRows(sp.readLinkMetered(stored), system)).toEqual({ detectLabel: label, detectOn, paidOn, paidDisabled, status });
	});

	it.each([
		[true, false, 'auto', 'unmetered'],
		[false, true, 'metered', 'metered']
	])('switches: detect %s / paid %s store %s and %s', (detect, paid, a, b) => {
		expect(sp.afterDetectSwitch(detect)).toBe(a);
		expect(sp.afterPaidSwitch(paid)).toBe(b);
	});

	it.each([
		['linux', 'Linux'],
		['windows', 'Windows'],
		['macos', 'macOS'],
		['haiku', null]
	])('names %s %s', (p, name) => {
		expect(sp.systemName(p)).toBe(name);
	});
});

describe('start at login', () => {
	const rec = (status: string, canRegister = true, canOpenSystemSettings = false) => ({ status, canRegister, canOpenSystemSettings });
	it.each([
		[null, false, { line: null, on: false, disabled: true, openSettings: false, fact: false, placeholder: true }],
		[null, true, { line: null, on: false, disabled: true, openSettings: false, fact: false, placeholder: false }],
		[rec('enabled'), false, { line: 'Node resumes.', on: true, disabled: false, openSettings: false, fact: false, placeholder: false }],
		[rec('notRegistered'), false, { line: 'Node resumes.', on: false, disabled: false, openSettings: false, fact: false, placeholder: false }],
		[rec('unsupported', false), false, { line: sp.AUTOSTART_UNSUPPORTED, on: false, disabled: true, openSettings: false, fact: true, placeholder: false }],
		[rec('requiresApproval', false, true), false, { line: 'Turned off in System Settings.', on: false, disabled: true, openSettings: true, fact: true, placeholder: false }],
		[rec('enabled', false), false, { line: 'Node resumes.', on: true, disabled: false, openSettings: false, fact: false, placeholder: false }]
	])('%j (read failed %s)', (r, failed, row) => {
		expect(sp.autostartRow(r, failed, false)).toEqual(row);
	});

	it.each([
		[' delete ', true],
		['Delete', true],
		['DELET', false]
	])('typing %j enables the deletion: %s', (typed, ok) => {
		expect(sp.deleteTextMatches(typed)).toBe(ok);
	});
});

describe('the destructive actions', () => {
	let bridge: StandIn;
	const jwt = `h.${btoa(JSON.stringify({ worker_id: 'w-1' })).replace(/=+$/, '')}.s`;

	beforeAll(async () => {
		server = await startStandInServer();
		apiClient.getInstance().defaults.baseURL = server.url;
	});
	afterAll(() => server.close());
	beforeEach(() => {
		server.reset();
		const none = { result: null };
		bridge = installStandInBridge(globalThis, {
			store: { 'compute.accessToken': jwt, 'compute.refreshToken': 'r-1', 'compute.deviceId': 'd-1', 'compute.userKey': 'acct-1', 'tasks.consent': { 'acct-1': { state: 'enabled' } } },
			answers: Object.fromEntries(
				[
					'auth_set_token',
					'auth_clear_token',
					'auth_refresh_clear',
					'secrets_delete',
					'secrets_get',
					'asset_set_backend_url',
					'bundle_session_clear',
					'asset_wipe_session_bundles',
					'compute_user_stop',
					'account_purge_local',
					'device_soft_delete',
					'compute_consent_revoke',
					'pool_worker_clear'
				].map((n) => [n, none])
			)
		});
		session.userData.set({ userAccount: 'acct-1', idToken: jwt });
		apiClient.setAccessToken(jwt);
		vi.mocked(navigate).mockClear();
		for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
	});

	it('deletes the account, signs out, empties the store, then purges: nothing writes the store after the purge', async () => {
		server.script('/api/account/me', [{ status: 200, body: { ok: true } }]);
		await sp.deleteAccount();
		expect(server.hitsOf('/api/account/me')[0].method).toBe('DELETE');
		const names = bridge.names();
		const at = (n: string) => names.indexOf(n);
		expect(at('auth_clear_token')).toBeGreaterThanOrEqual(0);
		expect(at('auth_clear_token')).toBeLessThan(at('compute_user_stop'));
		expect(at('compute_user_stop')).toBeLessThan(at('plugin:store|clear'));
		expect(at('plugin:store|clear')).toBeLessThan(at('account_purge_local'));
		const afterPurge = names.slice(at('account_purge_local') + 1);
		expect(afterPurge.filter((n) => /^plugin:store\|(set|delete|clear|save)$/.test(n))).toEqual([]);
		// The plug-in keeps its in-memory object across the purge: it must already be empty.
		expect([...bridge.store.keys()]).toEqual([]);
		expect(navigate).toHaveBeenCalledWith('/onboarding');
	});

	describe('on a full disk', () => {
		const FULL_DISK = { error: 'The disk is full: the setting was not saved.' };
		const SAID =
			'The log-out could not finish: The disk is full: the setting was not saved. Still saved on this device: compute.accessToken, compute.refreshToken, compute.deviceId, compute.userKey.';
		beforeEach(() => {
			toasts.clear();
			bridge.answers['plugin:store|set_many'] = FULL_DISK;
			bridge.answers['plugin:store|delete'] = FULL_DISK;
			server.script('/api/account/me', [{ status: 200, body: { ok: true } }]);
			server.script('/terminal/revoke', [{ status: 200, body: {} }]);
		});

		it.each([
			['deleting the account purges nothing it could not sign out of', () => sp.deleteAccount(), '/onboarding'],
			['removing the device', () => sp.removeDevice(), '/welcome']
		])('%s, and says the log-out could not finish', async (_, act, to) => {
			const before = Object.fromEntries(bridge.store);
			await act();
			expect(get(toasts)).toEqual([expect.objectContaining({ message: SAID, type: 'error', duration: 0 })]);
			expect(Object.fromEntries(bridge.store)).toEqual(before);
			expect(bridge.names()).not.toContain('plugin:store|clear');
			expect(bridge.names()).not.toContain('account_purge_local');
			expect(bridge.names()).not.toContain('secrets_delete');
			expect(vi.mocked(navigate).mock.calls[0][0]).toBe(to);
		});
	});

	it('a failing deletion request touches nothing local', async () => {
		server.script('/api/account/me', [{ status: 500, body: { error: 'down' } }]);
		await expect(sp.deleteAccount()).rejects.toBeTruthy();
		expect(bridge.names().filter((n) => !['plugin:app|version', 'auth_set_token'].includes(n))).toEqual([]);
		expect(bridge.store.get('tasks.consent')).toBeTruthy();
		expect(navigate).not.toHaveBeenCalled();
	});

	it.each([
		[new Error('Request failed with status code 500'), 'Request failed with status code 500'],
		[{}, 'Failed to reach the deletion endpoint.']
	])('words a failed deletion %j', (err, text) => {
		expect(sp.deletionFailureText(err)).toBe(text);
	});

	it('removes the device in its order and ends on /welcome, whatever the clean-up steps answer', async () => {
		bridge.answers.device_soft_delete = { error: ' device soft-delete: HTTP error: 500' };
		bridge.answers.pool_worker_clear = { error: 'nope' };
		server.script('/terminal/revoke', [{ status: 200, body: {} }]);
		await sp.removeDevice();
		const soft = bridge.calls.find((c) => c.name === 'device_soft_delete');
		expect(soft?.args).toEqual({ args: { deviceId: 'd-1', jwt } });
		const names = bridge.names();
		const order = ['device_soft_delete', 'compute_consent_revoke', 'pool_worker_clear', 'auth_clear_token', 'compute_user_stop'].map((n) => names.indexOf(n));
		expect(order).toEqual([...order].sort((a, b) => a - b));
		expect(order.every((i) => i >= 0)).toBe(true);
		expect(server.hitsOf('/terminal/revoke')).toHaveLength(1);
		expect(navigate).toHaveBeenCalledWith('/welcome', true);
		expect(console.warn).toHaveBeenCalledWith('[settings] device_soft_delete failed (non-fatal):', ' device soft-delete: HTTP error: 500');
	});
});
