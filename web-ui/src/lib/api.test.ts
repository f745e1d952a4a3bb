import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { startStandInServer, type StandInServer } from '../../tests/support/standInServer.js';
import { ApiClient, retryWait } from './api';
import { SignInClient } from './authClients';
import { classifyWorkerSignInError, QuelvoAuthError, SignInError, WorkerDeletedError } from './errors';

vi.mock('./sessionStore', () => ({ setWorkerIdInStore: vi.fn(() => Promise.resolve()) }));
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));

let server: StandInServer;
let bridge: StandIn;

beforeAll(async () => {
	server = await startStandInServer();
});
afterAll(() => server.close());
beforeEach(() => {
	server.reset();
	bridge = installStandInBridge(globalThis);
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});

function client(now: () => number = Date.now) {
	const waits: number[] = [];
	const api = new ApiClient({
		baseURL: server.url,
		sleep: async (ms) => {
			waits.push(ms);
		},
		now,
		random: () => 1
	});
	return { api, waits };
}

describe('API client retries', () => {
	it.each([
		['Retry-After 2 waits 2 s', { 'Retry-After': '2' }, 2000],
		['Retry-After 30 is capped at 5 s', { 'Retry-After': '30' }, 5000],
		['no Retry-After backs off from 400 ms', {}, 400]
	])('%s', async (_name, headers, wait) => {
		server.script('/api/x', [{ status: 503, headers }, { status: 200, body: { ok: true } }]);
		const { api, waits } = client();
		api.setAccessToken('bearer-1');
		const res = await api.getInstance().get('/api/x');
		expect(res.data).toEqual({ ok: true });
		expect(waits).toEqual([wait]);
	});

	it('does not retry a 500', async () => {
		server.script('/api/x', [{ status: 500 }, { status: 200 }]);
		const { api, waits } = client();
		api.setAccessToken('bearer-1');
		await expect(api.getInstance().get('/api/x')).rejects.toMatchObject({ response: { status: 500 } });
		expect(server.hitsOf('/api/x')).toHaveLength(1);
		expect(waits).toEqual([]);
	});

	it('stops after three attempts', async () => {
		server.script('/api/x', [{ status: 429 }]);
		const { api, waits } = client();
		api.setAccessToken('bearer-1');
		await expect(api.getInstance().get('/api/x')).rejects.toMatchObject({ response: { status: 429 } });
		expect(server.hitsOf('/api/x')).toHaveLength(3);
		expect(waits).toEqual([400, 800]);
	});

	it('does not start a third attempt once 20 s have passed', async () => {
		const clock = [0, 10000, 21000];
		let i = 0;
		// Each read of the clock moves to the next moment: first attempt, its failure, the second failure.
		const now = () => clock[Math.min(i++, clock.length - 1)];
		server.script('/api/x', [{ status: 504 }]);
		const { api } = client(now);
		api.setAccessToken('bearer-1');
		await expect(api.getInstance().get('/api/x')).rejects.toBeTruthy();
		expect(server.hitsOf('/api/x')).toHaveLength(2);
	});

	it('computes the back-off from the attempt number with a random factor', () => {
		expect([1, 2, 3, 4, 5].map((n) => retryWait(n, undefined, () => 1))).toEqual([400, 800, 1600, 3200, 5000]);
		expect(retryWait(2, undefined, () => 0)).toBe(400);
		expect(retryWait(1, 'soon', () => 1)).toBe(400);
		expect(retryWait(1, '0', () => 1)).toBe(0);
	});
});

describe('API client headers', () => {
	it('sends the app version and the bearer, and refuses to send without one', async () => {
		server.script('/api/y', [{ status: 200, body: [] }]);
		const { api } = client();
		await expect(api.getInstance().get('/api/y')).rejects.toThrow('Access token is missing!');
		expect(server.hitsOf('/api/y')).toHaveLength(0);
		api.setAccessToken('bearer-2');
		await api.getInstance().get('/api/y');
		const hit = server.hitsOf('/api/y')[0];
		expect(hit.headers['x-app-version']).toBe('2.1.8');
		expect(hit.headers.authorization).toBe('Bearer bearer-2');
		expect(bridge.calls.find((c) => c.name === 'auth_set_token')?.args).toEqual({ token: 'bearer-2' });
	});
});

describe('worker sign-in', () => {
	const data = { worker_id: 'w-1', userToken: 'user-bearer', app_pub_key: 'acct-1' };

	it('needs worker data', async () => {
		await expect(client().api.loginWorker()).rejects.toThrow('Worker data is not set. Please set worker data before logging in.');
	});

	it('is sent without a bearer and answers the worker id', async () => {
		server.script('/api/device/workerSignIn', [{ status: 200, body: { worker_id: 'w-1' } }]);
		const { api } = client();
		api.setWorkerData(data);
		expect(await api.loginWorker()).toBe('w-1');
		expect(server.hitsOf('/api/device/workerSignIn')[0].body).toEqual(data);
	});

	it.each([
		['409 WORKER_DELETED at the top', { status: 409, body: { error: 'WORKER_DELETED', message: 'gone' } }, 'removed'],
		['WORKER_DELETED inside worker', { status: 410, body: { worker: { error: 'WORKER_DELETED' } } }, 'removed'],
		['403 Too many workers', { status: 403, body: { message: 'Too many workers' } }, 'device-limit'],
		['other refusal', { status: 400, body: {} }, 'other']
	])('%s', async (_name, answer, kind) => {
		server.script('/api/device/workerSignIn', [answer]);
		const { api } = client();
		api.setWorkerData(data);
		const err = await api.loginWorker().catch((e: unknown) => e);
		expect(classifyWorkerSignInError(err)).toBe(kind);
		if (kind === 'removed') {
			expect(err).toBeInstanceOf(WorkerDeletedError);
			expect((err as WorkerDeletedError).diagnostic).toContain('local worker id: w-1');
		} else {
			expect(err).toBeInstanceOf(SignInError);
		}
		if (kind === 'other') expect((err as SignInError).message).toBe('workerSignIn refused with HTTP 400');
	});
});

describe('sign-in service client', () => {
	it('prefers error_description, keeps error as code and the status', async () => {
		server.script('/labeler/token', [{ status: 400, body: { error_description: 'token revoked', error: 'invalid_grant' } }]);
		const err = await new SignInClient(() => server.url).refresh('r-1').catch((e: unknown) => e);
		expect(err).toBeInstanceOf(QuelvoAuthError);
		expect(err).toMatchObject({ message: 'token revoked', code: 'invalid_grant', status: 400 });
		expect(server.hitsOf('/labeler/token')[0].body).toEqual({ grantType: 'refresh_token', clientId: 'quelvo-mobile', refreshToken: 'r-1' });
	});

	it('gives status 0 when there is no answer', async () => {
		const err = await new SignInClient(() => 'http://127.0.0.1:9').refresh('r').catch((e: unknown) => e);
		expect(err).toMatchObject({ status: 0 });
	});
});
