import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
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

const { apiClient } = await import('./api');
const { authStatus } = await import('./authStatus');
const { attemptRefresh, installRefreshInterceptor, setupNativeRefreshSync } = await import('./refresh');
const { navigate } = await import('./navigate');
const session = await import('./sessionStore');
const { toasts } = await import('./toasts');

/** A JWT-shaped bearer whose claims name a worker. */
const bearer = (n: number) => `h.${btoa(JSON.stringify({ worker_id: 'w-7', n })).replace(/=+$/, '')}.s`;

let bridge: StandIn;

// Commands the shell answers with nothing in these scenarios.
const SHELL_COMMANDS = [
	'auth_set_token',
	'auth_refresh_set_tokens',
	'auth_refresh_clear',
	'bundle_session_set',
	'bundle_session_clear',
	'asset_set_backend_url',
	'asset_wipe_session_bundles',
	'compute_user_stop',
	'secrets_set',
	'secrets_get',
	'secrets_delete'
];

const tokenHits = () => server.hitsOf('/labeler/token').length;
/** Lets real I/O and promise chains run without moving the fake clock. */
const settle = async (rounds = 50) => {
	for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
};
async function until(cond: () => boolean): Promise<void> {
	for (let i = 0; i < 5000 && !cond(); i++) await new Promise((r) => setImmediate(r));
	expect(cond()).toBe(true);
}

beforeAll(async () => {
	server = await startStandInServer();
	apiClient.getInstance().defaults.baseURL = server.url;
	installRefreshInterceptor();
});
afterAll(() => server.close());
beforeEach(() => {
	server.reset();
	server.script('/am/token/generate', [{ status: 200, body: { token: 'entity-1', refresh_token: 'entity-r1' } }]);
	bridge = installStandInBridge(globalThis, {
		store: { 'compute.refreshToken': 'r-old', 'compute.userKey': 'acct-1', 'compute.accessToken': 'a-old' },
		answers: {
			device_profile_collect: { result: { platformV1: { os: 'linux' } } },
			...Object.fromEntries(SHELL_COMMANDS.map((name) => [name, { result: null }]))
		}
	});
	for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe('401 retry and single-flight refresh', () => {
	it('renews once for many parallel 401s and sends each request again once', async () => {
		server.script('/labeler/token', [{ status: 200, body: { accessToken: bearer(2), refreshToken: 'r-new', expiresIn: 3600 } }]);
		server.script('/api/thing', [
			{ answer: (hit) => (hit.headers.authorization === `Bearer ${bearer(2)}` ? { status: 200, body: { ok: 1 } } : { status: 401 }) }
		]);
		apiClient.setAccessToken('stale');
		const results = await Promise.all([1, 2, 3].map(() => apiClient.getInstance().get('/api/thing')));
		expect(results.map((r) => r.data)).toEqual([{ ok: 1 }, { ok: 1 }, { ok: 1 }]);
		expect(server.hitsOf('/labeler/token')).toHaveLength(1);
		expect(server.hitsOf('/api/thing')).toHaveLength(6);
		expect(bridge.store.get('compute.refreshToken')).toBe('r-new');
		expect(bridge.store.get('compute.accessToken')).toBe(bearer(2));
		expect(bridge.store.get('compute.entityToken')).toBe('entity-1');
		expect(get(session.userData)).toEqual({ userAccount: 'acct-1', idToken: bearer(2) });
		const pushed = bridge.calls.find((c) => c.name === 'auth_refresh_set_tokens')?.args as Record<string, unknown>;
		expect(pushed).toMatchObject({ accessToken: bearer(2), refreshToken: 'r-new' });
		const blob = JSON.parse((bridge.calls.find((c) => c.name === 'bundle_session_set')?.args as { sessionJson: string }).sessionJson);
		expect(Object.keys(blob)).toEqual(['platform', 'legacyNodeManagerWsUrl', 'benchmarkServiceUrl', 'workerId', 'accessToken', 'backendUrl', 'activityMonitorUrl']);
		expect(blob).toMatchObject({ workerId: 'w-7', accessToken: 'entity-1', platform: { os: 'linux' } });
		expect(get(authStatus)).toBe('idle');
	});

	it('sends a request that keeps answering 401 twice in total', async () => {
		server.script('/labeler/token', [{ status: 200, body: { accessToken: bearer(3), refreshToken: 'r-3', expiresIn: 60 } }]);
		server.script('/api/denied', [{ status: 401 }]);
		apiClient.setAccessToken('stale');
		await expect(apiClient.getInstance().get('/api/denied')).rejects.toMatchObject({ response: { status: 401 } });
		expect(server.hitsOf('/api/denied')).toHaveLength(2);
	});
});

describe('attemptRefresh failures', () => {
	it('keeps the session through three 503s, waiting 1 s and 3 s', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
		server.script('/labeler/token', [{ status: 503, body: { message: 'busy' } }]);
		const result = attemptRefresh();
		await until(() => tokenHits() === 1);
		await vi.advanceTimersByTimeAsync(999);
		await settle();
		expect(tokenHits()).toBe(1);
		await vi.advanceTimersByTimeAsync(1);
		await until(() => tokenHits() === 2);
		await vi.advanceTimersByTimeAsync(2999);
		await settle();
		expect(tokenHits()).toBe(2);
		await vi.advanceTimersByTimeAsync(1);
		expect(await result).toEqual({ ok: false, error: 'busy' });
		expect(tokenHits()).toBe(3);
		expect(bridge.store.get('compute.refreshToken')).toBe('r-old');
		expect(navigate).not.toHaveBeenCalledWith('/onboarding');
	});

	it('ends the session on a definite refusal', async () => {
		server.script('/labeler/token', [{ status: 401, body: { error: 'invalid_grant', message: 'revoked' } }]);
		expect(await attemptRefresh()).toEqual({ ok: false, error: 'revoked' });
		expect(tokenHits()).toBe(1);
		expect(bridge.store.has('compute.refreshToken')).toBe(false);
		expect(bridge.calls.find((c) => c.name === 'asset_set_backend_url')?.args).toEqual({ url: '' });
		expect(navigate).toHaveBeenCalledWith('/onboarding');
	});

	it('ends the session without a refresh token', async () => {
		bridge.store.delete('compute.refreshToken');
		expect(await attemptRefresh()).toEqual({ ok: false, error: 'no_refresh_token' });
		expect(tokenHits()).toBe(0);
	});

	it('retries with the newer token when our own rotation superseded the one used', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
		server.script('/labeler/token', [
			{
				answer: (hit) => {
					// The store is rotated while the first request is on its way.
					bridge.store.set('compute.refreshToken', 'r-rotated');
					return (hit.body as { refreshToken: string }).refreshToken === 'r-rotated'
						? { status: 200, body: { accessToken: bearer(4), refreshToken: 'r-5', expiresIn: 60 } }
						: { status: 409, body: { code: 'SESSION_SUPERSEDED', message: 'superseded' } };
				}
			}
		]);
		const result = attemptRefresh();
		await until(() => tokenHits() === 1);
		await vi.advanceTimersByTimeAsync(1000);
		vi.useRealTimers();
		expect(await result).toMatchObject({ ok: true });
		expect(server.hitsOf('/labeler/token').map((h) => (h.body as { refreshToken: string }).refreshToken)).toEqual(['r-old', 'r-rotated']);
	});

	it('keeps a superseded session 299 s after the first report and ends it at 300 s', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
		server.script('/labeler/token', [{ status: 409, body: { code: 'SESSION_SUPERSEDED', message: 'superseded' } }]);
		vi.setSystemTime(1_000_000);
		const first = attemptRefresh();
		await until(() => tokenHits() === 1);
		await vi.advanceTimersByTimeAsync(1000);
		await until(() => tokenHits() === 2);
		await vi.advanceTimersByTimeAsync(3000);
		expect(await first).toEqual({ ok: false, error: 'superseded' });

		vi.setSystemTime(1_000_000 + 299_000);
		const second = attemptRefresh();
		await until(() => tokenHits() === 4);
		await settle();
		expect(bridge.store.get('compute.refreshToken')).toBe('r-old');
		await vi.advanceTimersByTimeAsync(1000);
		vi.useRealTimers();
		expect(await second).toEqual({ ok: false, error: 'session_superseded' });
		expect(tokenHits()).toBe(5);
		expect(bridge.store.has('compute.refreshToken')).toBe(false);
	});
});

describe('a renewed pair the store cannot keep', () => {
	it('renews on from the rotated token, keeps the session and reports the failure once', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
		const { warn } = await import('./log');
		// The sign-in service rotates on every renewal and refuses a spent token as a definite refusal.
		const next: Record<string, number> = { 'r-old': 1, 'r-1': 2, 'r-2': 3, 'r-3': 4 };
		server.script('/labeler/token', [
			{
				answer: (hit) => {
					const used = (hit.body as { refreshToken: string }).refreshToken;
					const n = next[used];
					delete next[used];
					return n
						? { status: 200, body: { accessToken: bearer(20 + n), refreshToken: `r-${n}`, expiresIn: 60 } }
						: { status: 400, body: { error: 'invalid_grant', message: 'refresh token already used' } };
				}
			}
		]);
		// The store refuses the refresh token until told otherwise.
		let storeWorks = false;
		bridge.answers['plugin:store|set_many'] = (args: { entries: [string, unknown][] }) => {
			if (!storeWorks && args.entries.some(([key]) => key === 'compute.refreshToken')) throw new Error('disk full');
			args.entries.forEach(([key, value]) => bridge.store.set(key, value));
			return null;
		};
		const reports = () => vi.mocked(warn).mock.calls.filter(([m]) => String(m).includes('could not be stored')).length;
		vi.mocked(warn).mockClear();

		const first = attemptRefresh();
		await until(() => tokenHits() === 1);
		await vi.advanceTimersByTimeAsync(1000);
		await until(() => tokenHits() === 2);
		await vi.advanceTimersByTimeAsync(3000);
		expect(await first).toEqual({ ok: false, error: 'disk full' });
		// Every attempt renewed from the token the one before it got.
		expect(server.hitsOf('/labeler/token').map((h) => (h.body as { refreshToken: string }).refreshToken)).toEqual(['r-old', 'r-1', 'r-2']);
		expect(bridge.store.get('compute.refreshToken')).toBe('r-old');
		expect(get(session.userData)?.idToken).toBe(bearer(23));
		expect(navigate).not.toHaveBeenCalledWith('/onboarding');
		expect(reports()).toBe(1);

		// The next renewal, once the store works again, goes on from the last rotated token.
		storeWorks = true;
		vi.useRealTimers();
		expect(await attemptRefresh()).toEqual({ ok: true, accessToken: bearer(24) });
		expect(server.hitsOf('/labeler/token').at(-1)?.body).toMatchObject({ refreshToken: 'r-3' });
		expect(bridge.store.get('compute.refreshToken')).toBe('r-4');
		expect(navigate).not.toHaveBeenCalledWith('/onboarding');
		expect(reports()).toBe(1);
	});
});

/** The keys of each write to the settings store, one list a write. */
const storeWrites = () =>
	bridge.calls.flatMap((c) => {
		if (c.name === 'plugin:store|set') return [[(c.args as { key: string }).key]];
		if (c.name === 'plugin:store|set_many') return [(c.args as { entries: [string, unknown][] }).entries.map(([key]) => key)];
		return [];
	});

describe('a token pair goes to the store in one save', () => {
	const USER_PAIR = ['compute.accessToken', 'compute.refreshToken', 'compute.expiresAt'];
	const ENTITY_PAIR = ['compute.entityToken', 'compute.entityRefreshToken'];

	const renewals: [string, () => Promise<void>][] = [
		[
			'the interface renews',
			async () => {
				server.script('/labeler/token', [{ status: 200, body: { accessToken: bearer(30), refreshToken: 'r-new', expiresIn: 3600 } }]);
				expect(await attemptRefresh()).toMatchObject({ ok: true });
			}
		],
		[
			'the shell renewed and did not persist',
			async () => {
				const stop = await setupNativeRefreshSync();
				bridge.emit('auth_token_refreshed', { accessToken: bearer(30), refreshToken: 'r-new', expiresAt: 4000, persisted: false });
				await vi.waitFor(() => expect(bridge.names()).toContain('bundle_session_set'));
				stop();
			}
		]
	];

	it.each(renewals)('%s: each pair in one write, mirrored after', async (_, renew) => {
		await renew();
		for (const pair of [USER_PAIR, ENTITY_PAIR]) {
			const touching = storeWrites().filter((keys) => keys.some((k) => pair.includes(k)));
			expect(touching.map((keys) => [...keys].sort())).toEqual([[...pair].sort()]);
		}
		expect(bridge.store.get('compute.refreshToken')).toBe('r-new');
		expect(get(session.appStore)['compute.refreshToken']).toBe('r-new');
		expect(get(session.appStore)['compute.entityRefreshToken']).toBe('entity-r1');
		const secrets = bridge.calls.filter((c) => c.name === 'secrets_set').map((c) => c.args);
		expect(secrets).toEqual([
			{ key: 'compute.refreshToken', value: 'r-new' },
			{ key: 'compute.entityRefreshToken', value: 'entity-r1' }
		]);
	});

	it('a disk that fills after one write keeps a whole pair', async () => {
		bridge.store.set('compute.expiresAt', '100');
		let room = 1; // writes the disk still takes
		const write = (entries: [string, unknown][]) => {
			if (room-- <= 0) throw new Error('The disk is full: the setting was not saved.');
			entries.forEach(([key, value]) => bridge.store.set(key, value));
			return null;
		};
		bridge.answers['plugin:store|set'] = (a: { key: string; value: unknown }) => write([[a.key, a.value]]);
		bridge.answers['plugin:store|set_many'] = (a: { entries: [string, unknown][] }) => write(a.entries);
		const stop = await setupNativeRefreshSync();
		bridge.emit('auth_token_refreshed', { accessToken: bearer(31), refreshToken: 'r-31', expiresAt: 5000, persisted: false });
		await vi.waitFor(() => expect(room).toBeLessThan(0));
		await settle();
		stop();
		const stored = USER_PAIR.map((k) => bridge.store.get(k));
		expect(stored).toEqual([bearer(31), 'r-31', '5000']);
	});
});

describe('a session ended on a full disk', () => {
	const FULL_DISK = { error: 'The disk is full: the setting was not saved.' };
	it.each([
		['a definite refusal', async () => {
			server.script('/labeler/token', [{ status: 401, body: { error: 'invalid_grant', message: 'revoked' } }]);
			await attemptRefresh();
		}],
		['the shell reporting the session revoked', async () => {
			const stop = await setupNativeRefreshSync();
			bridge.emit('auth_session_revoked', {});
			await vi.waitFor(() => expect(navigate).toHaveBeenCalledWith('/onboarding'));
			stop();
		}]
	])('%s says the log-out could not finish and keeps the saved session', async (_, end) => {
		toasts.clear();
		vi.mocked(navigate).mockClear();
		bridge.answers['plugin:store|set_many'] = FULL_DISK;
		bridge.answers['plugin:store|delete'] = FULL_DISK;
		const before = Object.fromEntries(bridge.store);
		await end();
		expect(get(toasts)).toEqual([
			expect.objectContaining({
				message:
					'The log-out could not finish: The disk is full: the setting was not saved. Still saved on this device: compute.refreshToken, compute.userKey, compute.accessToken.',
				type: 'error',
				duration: 0
			})
		]);
		expect(Object.fromEntries(bridge.store)).toEqual(before);
		expect(bridge.names()).not.toContain('secrets_delete');
		expect(navigate).toHaveBeenCalledWith('/onboarding');
	});
});

describe('native refresh sync', () => {
	it('adopts a renewal without writing the store when the shell already persisted it', async () => {
		const stop = await setupNativeRefreshSync();
		bridge.emit('auth_token_refreshed', { accessToken: bearer(9), refreshToken: 'r-9', expiresAt: 1234, persisted: true });
		await vi.waitFor(() => expect(get(session.userData)?.idToken).toBe(bearer(9)));
		await vi.waitFor(() => expect(bridge.names()).toContain('bundle_session_set'));
		expect(bridge.store.get('compute.accessToken')).toBe('a-old');
		expect(storeWrites().some((keys) => keys.includes('compute.refreshToken'))).toBe(false);
		stop();
		expect(bridge.emit('auth_token_refreshed', {})).toBe(0);
	});

	it('writes the pair when the shell did not persist it', async () => {
		const stop = await setupNativeRefreshSync();
		bridge.emit('auth_token_refreshed', { accessToken: bearer(10), refreshToken: 'r-10', expiresAt: 99, persisted: false });
		await vi.waitFor(() => expect(bridge.store.get('compute.expiresAt')).toBe('99'));
		expect(bridge.store.get('compute.refreshToken')).toBe('r-10');
		expect(bridge.calls.find((c) => c.name === 'secrets_set')?.args).toEqual({ key: 'compute.refreshToken', value: 'r-10' });
		stop();
	});
});
