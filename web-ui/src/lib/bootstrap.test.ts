import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { startStandInServer, type StandInServer } from '../../tests/support/standInServer.js';

vi.mock('./api', async (original) => {
	const m = await original<typeof import('./api')>();
	return { ...m, apiClient: new m.ApiClient({ baseURL: 'http://placeholder', sleep: async () => {} }) };
});
vi.mock('./commandQueue', async () => {
	const { invoke } = await import('./bridge');
	return { commandQueue: { enqueue: (name: string, args: unknown) => invoke(name, args) } };
});
vi.mock('./sessionStore', async (original) => {
	const m = await original<typeof import('./sessionStore')>();
	return { ...m, setWorkerIdInStore: vi.fn(async () => {}) };
});
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));

const { apiClient } = await import('./api');
const boot = await import('./bootstrap');
const { registerDeviceOnce, clearDeviceRegisterCache } = await import('./deviceRegister');
const { userData } = await import('./sessionStore');
const { SignInError } = await import('./errors');

let server: StandInServer;
let bridge: StandIn;
const signIns = () => server.hitsOf('/api/device/workerSignIn');

beforeAll(async () => {
	server = await startStandInServer();
	apiClient.getInstance().defaults.baseURL = server.url;
});
afterAll(() => server.close());
beforeEach(() => {
	server.reset();
	bridge = installStandInBridge(globalThis, { answers: { auth_set_token: { result: null } } });
	apiClient.setWorkerData({ worker_id: 'w-1', userToken: 't-1', app_pub_key: 'acct' });
	userData.set({ userAccount: 'acct', idToken: 't-1' });
	for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe('sign-in attempt kinds', () => {
	it.each([
		[new boot.SignInDeadlineError(), 'timeout'],
		[new SignInError('workerSignIn failed: ECONNABORTED', undefined, 'ECONNABORTED', undefined), 'timeout'],
		[new SignInError('workerSignIn failed: ETIMEDOUT', undefined, 'ETIMEDOUT', undefined), 'timeout'],
		[new SignInError('workerSignIn failed: ECONNREFUSED', undefined, 'ECONNREFUSED', undefined), 'network'],
		[new SignInError('workerSignIn failed: no response', undefined, undefined, undefined), 'network'],
		[new SignInError('unauthorized', 401, undefined, undefined), 'token'],
		[new SignInError('bad', 400, undefined, 'JWT Expired'), 'token'],
		[new SignInError('Token has expired', 400, undefined, undefined), 'token'],
		[new SignInError('missing field', 400, undefined, undefined), null],
		[new SignInError('Too many workers', 403, undefined, undefined), null],
		[new Error('Worker data is not set.'), null]
	])('%s → %s', (err, kind) => {
		expect(boot.classifySignInAttempt(err)).toBe(kind);
	});
});

describe('worker sign-in with retries', () => {
	const sleeps: number[] = [];
	const options = (refresh: () => Promise<{ ok: true; accessToken: string } | { ok: false; error: string }>) => ({
		sleep: async (ms: number) => void sleeps.push(ms),
		random: () => 1,
		refresh
	});
	beforeEach(() => (sleeps.length = 0));

	it('retries at once with each renewed bearer after 401s', async () => {
		server.script('/api/device/workerSignIn', [
			{ status: 401, body: { error: 'unauthorized' } },
			{ status: 401, body: { error: 'unauthorized' } },
			{ status: 200, body: { worker_id: 'w-1' } }
		]);
		let n = 1;
		const renew = async () => {
			const accessToken = `t-${++n}`;
			userData.set({ userAccount: 'acct', idToken: accessToken });
			return { ok: true as const, accessToken };
		};
		const id = await boot.signInWorkerWithRetries('t-1', options(renew));
		expect(id).toBe('w-1');
		expect(sleeps).toEqual([]);
		expect(signIns().map((h) => (h.body as { userToken: string }).userToken)).toEqual(['t-1', 't-2', 't-3']);
		expect(signIns()[2].headers.authorization).toBe('Bearer t-3');
	});

	it('takes a newer bearer the session already holds without refreshing', async () => {
		server.script('/api/device/workerSignIn', [{ status: 400, body: { message: 'jwt expired' } }, { status: 200, body: { worker_id: 'w-1' } }]);
		userData.set({ userAccount: 'acct', idToken: 't-new' });
		const refresh = vi.fn();
		await boot.signInWorkerWithRetries('t-1', options(refresh));
		expect(refresh).not.toHaveBeenCalled();
		expect((signIns()[1].body as { userToken: string }).userToken).toBe('t-new');
	});

	it('waits 1000 and 3000 ms times the random factor with the same bearer, then gives up', async () => {
		server.script('/api/device/workerSignIn', [{ status: 401, body: {} }]);
		const failed = boot.signInWorkerWithRetries('t-1', { ...options(async () => ({ ok: false, error: 'x' })), random: () => 0 });
		await expect(failed).rejects.toBeInstanceOf(boot.WorkerSignInFailed);
		await expect(failed).rejects.toMatchObject({ kind: 'token' });
		expect(sleeps).toEqual([500, 1500]);
		expect(signIns()).toHaveLength(3);
		expect(vi.mocked(console.warn).mock.calls.map((c) => String(c[0]))).toContain(
			'loginWorker attempt 3/3 ✗ (token) SignInError | status=401 | code=ERR_BAD_REQUEST | workerSignIn refused with HTTP 401'
		);
	});

	it('does not retry a refusal that is neither transient nor a token problem', async () => {
		server.script('/api/device/workerSignIn', [{ status: 403, body: { message: 'Too many workers' } }]);
		await expect(boot.signInWorkerWithRetries('t-1', options(async () => ({ ok: false, error: 'x' })))).rejects.toMatchObject({
			kind: 'other'
		});
		expect(signIns()).toHaveLength(1);
	});

	it('ends without a bearer to try', async () => {
		server.script('/api/device/workerSignIn', [{ status: 401, body: {} }]);
		userData.set(null);
		await expect(boot.signInWorkerWithRetries('t-1', options(async () => ({ ok: false, error: 'x' })))).rejects.toBeTruthy();
		expect(signIns()).toHaveLength(1);
		expect(console.warn).toHaveBeenCalledWith('loginWorker: no session left to sign in with');
	});

	it('gives each attempt 20 seconds and ends as a time-out after three', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		server.script('/api/device/workerSignIn', [{ hang: true }]);
		// The client's own 10 s time-out is longer here, so the 20 s deadline decides.
		apiClient.getInstance().defaults.timeout = 0;
		const run = boot.signInWorkerWithRetries('t-1', { sleep: async () => {}, random: () => 1, refresh: async () => ({ ok: false, error: 'x' }) });
		const outcome = run.then(
			() => null,
			(e) => e
		);
		for (let i = 0; i < 3; i++) {
			for (let k = 0; k < 100 && signIns().length <= i; k++) await new Promise((r) => setImmediate(r));
			await vi.advanceTimersByTimeAsync(20_000);
			await vi.advanceTimersByTimeAsync(10_000);
		}
		const err = await outcome;
		apiClient.getInstance().defaults.timeout = 10_000;
		expect(err).toMatchObject({ kind: 'timeout', message: 'workerSignIn did not answer within 20s' });
		expect(boot.failureKindOf(err)).toBe('connection');
		expect(signIns()).toHaveLength(3);
	});
});

describe('device registration', () => {
	beforeEach(() => clearDeviceRegisterCache());

	it('shares one registration and skips for 5 minutes after a success', async () => {
		vi.useFakeTimers({ toFake: ['Date'] });
		let calls = 0;
		bridge.answers.device_register_with_backend = () => ({ deviceId: `d-${++calls}`, existing: false });
		const [a, b] = await Promise.all([registerDeviceOnce({ backendUrl: 'https://deploy' }), registerDeviceOnce({ backendUrl: 'https://deploy' })]);
		expect(a).toEqual({ deviceId: 'd-1', existing: false });
		expect(b).toBe(a);
		expect(bridge.calls.find((c) => c.name === 'device_register_with_backend')?.args).toEqual({
			args: { backendUrl: 'https://deploy', label: null, attested: null, strongbox: null }
		});
		vi.setSystemTime(Date.now() + 299_000);
		expect(await registerDeviceOnce({ backendUrl: 'https://deploy' })).toBeUndefined();
		vi.setSystemTime(Date.now() + 1_000);
		await registerDeviceOnce({ backendUrl: 'https://deploy' });
		expect(calls).toBe(2);
	});

	it('passes a failure on and tries again next time', async () => {
		bridge.answers.device_register_with_backend = { error: 'not available in this build: device_register_with_backend' };
		await expect(registerDeviceOnce({ backendUrl: 'https://deploy' })).rejects.toBe('not available in this build: device_register_with_backend');
		bridge.answers.device_register_with_backend = { result: { deviceId: 'd' } };
		expect(await registerDeviceOnce({ backendUrl: 'https://deploy' })).toEqual({ deviceId: 'd' });
	});
});

describe('main node script wait', () => {
	it.each([
		['an install event of a main script kind', 'event', true],
		['a main script already listed', 'list', true],
		['neither within the limit', 'none', false]
	])('%s', async (_, source, expected) => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		bridge.answers.asset_list_installed = {
			result: source === 'list' ? [{ bundle_id: 'b', kind: 'node_script' }] : [{ bundle_id: 'x', kind: 'model' }]
		};
		const wait = boot.waitForBaseline(60_000);
		await vi.advanceTimersByTimeAsync(10);
		bridge.emit('bundle-installed', { bundle_id: 'o', version: '1', kind: 'model' });
		if (source === 'event') bridge.emit('bundle-installed', { bundle_id: 'n', version: '1', kind: 'NodeScript' });
		await vi.advanceTimersByTimeAsync(60_000);
		expect(await wait).toBe(expected);
		expect(bridge.listening('bundle-installed')).toBe(0);
	});

	it('still counts the event when the listing fails', async () => {
		bridge.answers.asset_list_installed = { error: 'not available in this build: asset_list_installed' };
		const wait = boot.waitForBaseline(60_000);
		await new Promise((r) => setTimeout(r, 5));
		bridge.emit('bundle-installed', { kind: 'nodejs' });
		expect(await wait).toBe(true);
	});
});

describe('model prefetch', () => {
	it.each([
		[{ manifest_present: false, manifest_error: null }, false, 'model prefetch: NO MANIFEST (no reason given)'],
		[{ manifest_present: true, status: { running: true } }, false, 'model prefetch: a download is already running'],
		[{ manifest_present: true, status: { running: false }, plan: {} }, false, 'model prefetch: nothing left to fetch'],
		[{ manifest_present: true, status: { running: false }, plan: { bytes_to_download: 4_250_000_000 } }, true, 'model prefetch: fetching 4.25 GB']
	])('%j', async (overview, downloads, line) => {
		bridge.answers.models_overview = { result: overview };
		bridge.answers.models_download_start = { result: null };
		await boot.prefetchModels();
		expect(bridge.names().includes('models_download_start')).toBe(downloads);
		const lines = [...vi.mocked(console.info).mock.calls, ...vi.mocked(console.warn).mock.calls].map((c) => String(c[0]));
		expect(lines).toContain(line);
	});
});

describe('failure panel words', () => {
	it('describes what was thrown', () => {
		expect(boot.describeBootFailure({ a: 1 })).toBe('non-Error thrown: object {"a":1}');
		expect(boot.describeBootFailure('x'.repeat(400))).toBe(`non-Error thrown: string "${'x'.repeat(299)}`);
		const err = Object.assign(new Error(''), { status: 503, code: 'E_DOWN' });
		expect(boot.describeBootFailure(err)).toMatch(/^Error \| \(empty message\) \| status=503 \| code=E_DOWN \| at /);
	});

	it.each([
		['2', 2],
		['7', 3],
		['0', 0],
		['-1', 0],
		['1.5', 0],
		['two', 0],
		[null, 0]
	])('reads the stored retry count %s as %i', (stored, n) => {
		const data = new Map<string, string>();
		(globalThis as Record<string, unknown>).sessionStorage = {
			getItem: (k: string) => data.get(k) ?? null,
			setItem: (k: string, v: string) => void data.set(k, v),
			removeItem: (k: string) => void data.delete(k)
		};
		if (stored !== null) data.set('boot.autoRetryAttempt', stored);
		expect(boot.readAutoRetryCount()).toBe(n);
		boot.storeAutoRetryCount(0);
		expect(data.has('boot.autoRetryAttempt')).toBe(false);
		boot.storeAutoRetryCount(2);
		expect(data.get('boot.autoRetryAttempt')).toBe('2');
	});
});
