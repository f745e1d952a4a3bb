import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { startStandInServer, type StandInServer } from '../../tests/support/standInServer.js';

vi.mock('./api', async (original) => {
	const m = await original<typeof import('./api')>();
	return { ...m, apiClient: new m.ApiClient({ baseURL: 'http://placeholder', sleep: async () => {} }) };
});
// The queue's own timing is tested with the queue; here it passes calls straight on.
vi.mock('./commandQueue', async () => {
	const { invoke } = await import('./bridge');
	return { commandQueue: { enqueue: (name: string, args: unknown) => invoke(name, args) } };
});
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));

const { apiClient } = await import('./api');
const specs = await import('./deviceSpecs');
const session = await import('./sessionStore');

const SIGNED = '{"observation":{"worker_id":"w-1","gpu":"RTX 4090"},"sig":"c2ln" }';
const FULL = { gpu_name: 'RTX 4090', ram_gb: 64, cores: 16 };
const TIMED_OUT = new Error('Command device_profile_signed timed out after 15000ms');

let server: StandInServer;
let bridge: StandIn;
const puts = () => server.hitsOf('/api/device/profile');
const posts = () => server.hitsOf('/api/device/deviceSpecs');
const flush = async () => {
	for (let i = 0; i < 60; i++) await new Promise((r) => setImmediate(r));
};

function install(sign: unknown, hardware: Record<string, unknown> = FULL) {
	bridge = installStandInBridge(globalThis, {
		answers: {
			auth_set_token: { result: null },
			device_profile_collect: { result: { hardware, platformV1: { os: 'linux' } } },
			device_profile_signed: sign
		}
	});
}

beforeAll(async () => {
	server = await startStandInServer();
	apiClient.getInstance().defaults.baseURL = server.url;
});
afterAll(() => server.close());
beforeEach(() => {
	server.reset();
	specs.resetDeviceProfileReports();
	for (const m of ['info', 'warn'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

async function report(workerId = 'w-1', force = false) {
	apiClient.setAccessToken('b');
	await specs.reportDeviceProfile(workerId, 'start', { force });
}

describe('one report', () => {
	const signed = { result: { body: SIGNED, signError: null } };
	const unsigned = { result: { body: null, signError: 'no device key' } };
	const failing = { error: 'device-profile: no worker id' };
	const timeout = { error: TIMED_OUT };
	it.each([
		// sign answer, PUT status, facts, PUTs, POSTs
		['signed, accepted', signed, 200, FULL, 1, 0],
		['signed, 404 falls back', signed, 404, FULL, 1, 1],
		['signed, 401 falls back', signed, 401, FULL, 1, 1],
		['signed, 405 without complete facts stops', signed, 405, { gpu_name: null, ram_gb: 64, cores: 16 }, 1, 0],
		['signed, 500 stops', signed, 500, FULL, 1, 0],
		['unsigned, older form only', unsigned, 200, FULL, 0, 1],
		['unsigned without a graphics name sends nothing', unsigned, 200, { ram_gb: 64, cores: 16 }, 0, 0],
		['signer failed, older form now', failing, 200, FULL, 0, 1],
		['signer timed out, older form now', timeout, 200, FULL, 0, 1]
	])('%s', async (_, sign, status, hardware, putCount, postCount) => {
		install(sign, hardware);
		vi.spyOn(session, 'deviceProfile').mockResolvedValue({ hardware });
		server.script('/api/device/profile', [{ status, body: {} }]);
		server.script('/api/device/deviceSpecs', [{ status: 200, body: { ok: true } }]);
		await report();
		expect(puts()).toHaveLength(putCount);
		expect(posts()).toHaveLength(postCount);
		if (putCount) {
			expect(puts()[0].method).toBe('PUT');
			expect(puts()[0].raw).toBe(SIGNED);
			expect(puts()[0].headers['content-type']).toMatch(/^application\/json/);
		}
		if (postCount) {
			expect(posts()[0].raw).toBe(
				JSON.stringify({
					worker_id: 'w-1',
					deviceSpecs: { graphicsInfo: { graphicsCard: 'RTX 4090', webglInfo: {} }, ram_amount: 64, core_count: 16, userAgent: globalThis.navigator?.userAgent ?? '' }
				})
			);
		}
		expect(bridge.calls.find((c) => c.name === 'device_profile_signed')?.args).toEqual({ workerId: 'w-1' });
	});
});

describe('across reports', () => {
	it('reports once within 60 seconds unless forced', async () => {
		vi.useFakeTimers({ toFake: ['Date'] });
		install({ result: { body: SIGNED } });
		vi.spyOn(session, 'deviceProfile').mockResolvedValue({ hardware: FULL });
		server.script('/api/device/profile', [{ status: 200, body: {} }]);
		await report();
		vi.setSystemTime(Date.now() + 59_000);
		await report();
		expect(puts()).toHaveLength(1);
		await report('w-1', true);
		expect(puts()).toHaveLength(2);
		await report('w-2');
		expect(puts()).toHaveLength(3);
		vi.setSystemTime(Date.now() + 60_000);
		await report();
		expect(puts()).toHaveLength(4);
	});

	it('signs once more 120 s after a time-out, and only once per worker in a run', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
		let signs = 0;
		install({ error: TIMED_OUT });
		bridge.answers.device_profile_signed = () => (++signs === 2 ? { body: SIGNED } : Promise.reject(TIMED_OUT));
		vi.spyOn(session, 'deviceProfile').mockResolvedValue({ hardware: FULL });
		server.script('/api/device/profile', [{ status: 200, body: {} }]);
		server.script('/api/device/deviceSpecs', [{ status: 200, body: {} }]);
		await report();
		expect(posts()).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(119_999);
		expect(signs).toBe(1);
		await vi.advanceTimersByTimeAsync(1);
		await flush();
		for (let i = 0; i < 100 && puts().length === 0; i++) await flush();
		expect(signs).toBe(2);
		expect(puts()).toHaveLength(1);
		expect(puts()[0].raw).toBe(SIGNED);
		// A second time-out for the same worker schedules nothing more.
		await report('w-1', true);
		await vi.advanceTimersByTimeAsync(240_000);
		await flush();
		expect(signs).toBe(3);
	});

	it('never runs two reports at once', async () => {
		install({ result: { body: SIGNED } });
		vi.spyOn(session, 'deviceProfile').mockResolvedValue({ hardware: FULL });
		let open = 0;
		let most = 0;
		server.script('/api/device/profile', [
			{
				answer: () => {
					open++;
					most = Math.max(most, open);
					setTimeout(() => open--, 30);
					return { status: 200, body: {}, delayMs: 30 };
				}
			}
		]);
		apiClient.setAccessToken('b');
		await Promise.all([
			specs.reportDeviceProfile('w-1', 'start'),
			specs.reportDeviceProfile('w-2', 'start'),
			specs.reportDeviceProfile('w-3', 'pairing')
		]);
		expect(puts()).toHaveLength(3);
		expect(most).toBe(1);
	});

	it('stops with a warning when the system does not answer', async () => {
		install({ result: { body: SIGNED } });
		vi.spyOn(session, 'deviceProfile').mockRejectedValue(new Error('no answer'));
		await report();
		expect(bridge.names()).not.toContain('device_profile_signed');
		expect(vi.mocked(console.warn).mock.calls.map((c) => String(c[0]))).toContain('[deviceProfile] start: the system did not answer:');
	});
});
