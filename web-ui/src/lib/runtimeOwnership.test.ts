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

// The arbitration module first: it then takes the client above, not the one
// the session store's import cycle would reach first.
const ro = await import('./runtimeOwnership');
const { apiClient } = await import('./api');
const { installRefreshInterceptor } = await import('./refresh');
const session = await import('./sessionStore');
const lc = await import('./computeLifecycle');
const log = await import('./log');

const bearer = (n: number) => `h.${btoa(JSON.stringify({ worker_id: 'w-7', n })).replace(/=+$/, '')}.s`;
let bridge: StandIn;

beforeAll(async () => {
	server = await startStandInServer();
	apiClient.getInstance().defaults.baseURL = server.url;
	installRefreshInterceptor();
});
afterAll(() => server.close());
beforeEach(() => {
	server.reset();
	server.script('/api/device/state-hint', [{ status: 200, body: {} }]);
	bridge = installStandInBridge(globalThis, {
		store: { 'compute.refreshToken': 'r-old', 'compute.userKey': 'acct-1', 'compute.accessToken': bearer(1) },
		answers: Object.fromEntries(
			['auth_set_token', 'auth_refresh_set_tokens', 'bundle_session_set', 'secrets_set', 'secrets_get', 'runtime_watch_observe'].map((n) => [n, { result: null }])
		)
	});
	session.userData.set({ userAccount: 'acct-1', idToken: bearer(1) });
	apiClient.setAccessToken(bearer(1));
	for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => {
	ro.stopRuntimeOwnershipPoll();
	lc.computeIsRunning.set(false);
	lc.computeYielded.set(false);
	vi.useRealTimers();
});

const v1 = (fields: Record<string, unknown> = {}) => ({ runtimeArbitration: 'v1', activeRuntime: null, ...fields });

describe('read rules', () => {
	it.each([
		[404, v1(), 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, 'The route does not exist'],
		[501, undefined, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, 'The route does not exist'],
		[401, {}, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, 'credentials'],
		[400, { error: 'DEVICE_SESSION_INVALID' }, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, 'credentials'],
		[403, {}, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, "not this caller's"],
		[429, {}, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, 'rate-limited'],
		[503, {}, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, 'error of its own'],
		[302, {}, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, 'cannot arbitrate'],
		[200, [v1()], 'RUNTIME_ARBITRATION_MALFORMED', ro.USER_MESSAGES.unreadable, 'not a JSON object'],
		[200, 'v1', 'RUNTIME_ARBITRATION_MALFORMED', ro.USER_MESSAGES.unreadable, 'not a JSON object'],
		[200, '', 'RUNTIME_ARBITRATION_MALFORMED', ro.USER_MESSAGES.unreadable, 'not a JSON object'],
		[200, { activeRuntime: null }, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.unsupported, 'no runtimeArbitration'],
		[200, v1({ runtimeArbitration: 'v2' }), 'RUNTIME_ARBITRATION_MALFORMED', ro.USER_MESSAGES.version, '"v2"'],
		[200, v1({ activeRuntime: 'phone' }), 'RUNTIME_ARBITRATION_MALFORMED', ro.USER_MESSAGES.runtime, '"phone"']
	])('HTTP %i with %j is %s', (status, body, code, words, why) => {
		const read = ro.readRuntimeAnswer(status, body) as InstanceType<typeof ro.RuntimeArbitrationError>;
		expect(read).toBeInstanceOf(ro.RuntimeArbitrationError);
		expect(read.code).toBe(code);
		expect(read.userMessage).toBe(words);
		const lines = read.diagnostic.split('\n');
		expect(lines[0]).toMatch(/^Runtime arbitration (unavailable|failed): RUNTIME_ARBITRATION_/);
		expect(lines[1]).toBe(`GET /api/device/worker/runtime returned HTTP ${status}`);
		expect(read.diagnostic).toContain(why);
	});

	it.each([
		[v1(), { activeRuntime: null, activeRuntimeId: null, pendingTransferTo: null, draining: false }],
		[
			v1({ activeRuntime: 'desktop', activeRuntimeId: 'a', callerRuntimeId: 'b', draining: 'yes', pendingTransferTo: 'browser' }),
			{ activeRuntime: 'desktop', activeRuntimeId: 'a', pendingTransferTo: 'browser', draining: false, callerRuntimeId: 'b' }
		],
		[v1({ activeRuntime: undefined, activeRuntimeId: '', callerRuntimeId: '', draining: true }), { activeRuntime: null, activeRuntimeId: null, pendingTransferTo: null, draining: true }]
	])('reads the claim of %j', (body, claim) => {
		expect(ro.readRuntimeAnswer(200, body)).toEqual(claim);
	});
});

describe('ownership', () => {
	const claim = (f: Partial<import('./runtimeOwnership').RuntimeClaim>) => ({ activeRuntime: null, activeRuntimeId: null, pendingTransferTo: null, draining: false, ...f });
	it.each([
		[null, false, 'unknown'],
		[null, true, 'workingHere'],
		[claim({ activeRuntime: 'browser' }), false, 'workingElsewhere'],
		[claim({ activeRuntime: 'browser' }), true, 'yielding'],
		[claim({ activeRuntime: 'desktop', activeRuntimeId: 'a', callerRuntimeId: 'b' }), false, 'workingElsewhere'],
		[claim({ activeRuntime: 'desktop', activeRuntimeId: 'a', callerRuntimeId: 'b', draining: true }), true, 'yielding'],
		[claim({ activeRuntime: 'desktop', activeRuntimeId: 'a', callerRuntimeId: 'a' }), false, 'notStarted'],
		[claim({ activeRuntime: 'desktop', activeRuntimeId: 'a' }), true, 'workingHere'],
		[claim({ draining: true }), true, 'yielding'],
		[claim({}), false, 'notStarted']
	] as const)('%j running=%s is %s', (c, running, state) => {
		expect(ro.ownershipOf(c as never, running)).toBe(state);
	});

	it('follows a read into the holders, the prompt flag, the label and the shell', async () => {
		server.script('/api/device/worker/runtime', [{ status: 200, body: v1({ activeRuntime: 'browser', activeRuntimeId: 'br-1' }) }]);
		const before = Date.now();
		await ro.refreshRuntimeClaim();
		expect(server.hitsOf('/api/device/worker/runtime')[0].query.get('worker_id')).toBe('w-7');
		expect(get(ro.runtimeOwnership)).toBe('workingElsewhere');
		expect(get(ro.startNeedsTransferPrompt)).toBe(true);
		expect(get(ro.runtimeOwnershipLabel)).toBe('Running in your browser, not on this computer');
		lc.computeIsRunning.set(true);
		expect(get(ro.runtimeOwnership)).toBe('yielding');
		expect(get(ro.runtimeOwnershipLabel)).toBe('Paused: running in your browser instead');
		lc.computeYielded.set(true);
		expect(get(ro.runtimeOwnershipLabel)).toBe('Running in your browser. Resumes here when it stops.');
		const obs = bridge.calls.find((c) => c.name === 'runtime_watch_observe')?.args as { observation: Record<string, unknown> };
		expect(obs.observation).toMatchObject({ activeRuntime: 'browser', activeRuntimeId: 'br-1', callerRuntimeId: null, draining: false });
		expect(obs.observation.askedAtMs as number).toBeGreaterThanOrEqual(before);
	});

	it('a read without arbitration sets the gap and never reads as notStarted', async () => {
		server.script('/api/device/worker/runtime', [{ status: 200, body: v1() }, { status: 200, body: { ok: true } }]);
		await ro.refreshRuntimeClaim();
		expect(get(ro.runtimeOwnership)).toBe('notStarted');
		await ro.refreshRuntimeClaim();
		expect(get(ro.runtimeClaim)).toBeNull();
		expect(get(ro.runtimeArbitrationGap)?.code).toBe('RUNTIME_ARBITRATION_UNSUPPORTED');
		expect(get(ro.runtimeOwnership)).toBe('unknown');
		expect(bridge.calls.filter((c) => c.name === 'runtime_watch_observe')).toHaveLength(1);
	});

	it('a transport failure clears the claim and leaves the gap', async () => {
		server.script('/api/device/worker/runtime', [{ status: 200, body: { no: 1 } }]);
		await ro.refreshRuntimeClaim();
		const gap = get(ro.runtimeArbitrationGap);
		apiClient.getInstance().defaults.baseURL = 'http://127.0.0.1:1';
		try {
			await ro.refreshRuntimeClaim();
		} finally {
			apiClient.getInstance().defaults.baseURL = server.url;
		}
		expect(get(ro.runtimeArbitrationGap)).toBe(gap);
		expect(console.warn).toHaveBeenCalledWith('[runtime-arbitration] poll failed: ', expect.anything());
	});
});

describe('the poll', () => {
	it('logs the same unsupported read once per poll life, every 15 s, with no retries of a 429', async () => {
		vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
		server.script('/api/device/worker/runtime', [{ status: 429, body: {} }]);
		ro.startRuntimeOwnershipPoll();
		await vi.waitFor(() => expect(server.hitsOf('/api/device/worker/runtime')).toHaveLength(1));
		await vi.advanceTimersByTimeAsync(30000);
		await vi.waitFor(() => expect(server.hitsOf('/api/device/worker/runtime')).toHaveLength(3));
		const diagnostics = vi.mocked(log.warn).mock.calls.filter(([t]) => t.startsWith('[runtime-arbitration] Runtime arbitration unavailable'));
		expect(diagnostics).toHaveLength(1);
		ro.stopRuntimeOwnershipPoll();
		expect(get(ro.runtimeArbitrationGap)).toBeNull();
		vi.mocked(log.warn).mockClear();
		ro.startRuntimeOwnershipPoll();
		await vi.waitFor(() => expect(vi.mocked(log.warn).mock.calls.length).toBe(1));
	});

	it('reads again when the yield ends', async () => {
		server.script('/api/device/worker/runtime', [{ status: 200, body: v1() }]);
		lc.computeYielded.set(true);
		ro.startRuntimeOwnershipPoll();
		await vi.waitFor(() => expect(server.hitsOf('/api/device/worker/runtime')).toHaveLength(1));
		lc.computeYielded.set(false);
		await vi.waitFor(() => expect(server.hitsOf('/api/device/worker/runtime')).toHaveLength(2));
	});

	it('a 401 gets one refresh and one retry before its status is the answer', async () => {
		server.script('/labeler/token', [{ status: 200, body: { accessToken: bearer(2), refreshToken: 'r-new', expiresIn: 3600 } }]);
		server.script('/am/token/generate', [{ status: 200, body: { token: 'e', refresh_token: 'er' } }]);
		server.script('/api/device/worker/runtime', [
			{ answer: (hit) => (hit.headers.authorization === `Bearer ${bearer(2)}` ? { status: 200, body: v1({ activeRuntime: 'browser' }) } : { status: 401 }) }
		]);
		await ro.refreshRuntimeClaim();
		expect(server.hitsOf('/labeler/token')).toHaveLength(1);
		expect(server.hitsOf('/api/device/worker/runtime')).toHaveLength(2);
		expect(get(ro.runtimeOwnership)).toBe('workingElsewhere');
	});
});

describe('claim, release and take-over', () => {
	it.each([
		[409, undefined, 'RUNTIME_ARBITRATION_TRANSFER_REFUSED', ro.USER_MESSAGES.stale],
		[400, { error: 'RUNTIME_CLAIM_STALE' }, 'RUNTIME_ARBITRATION_TRANSFER_REFUSED', ro.USER_MESSAGES.stale],
		[401, {}, 'RUNTIME_ARBITRATION_TRANSFER_REFUSED', ro.USER_MESSAGES.signedOut],
		[403, {}, 'RUNTIME_ARBITRATION_TRANSFER_REFUSED', ro.USER_MESSAGES.notOwned],
		[422, { error: 'WORKER_NOT_OWNED' }, 'RUNTIME_ARBITRATION_TRANSFER_REFUSED', ro.USER_MESSAGES.notOwned],
		[500, {}, 'RUNTIME_ARBITRATION_TRANSFER_REFUSED', ro.USER_MESSAGES.refused],
		[404, {}, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.cannotMove],
		[501, {}, 'RUNTIME_ARBITRATION_UNSUPPORTED', ro.USER_MESSAGES.cannotMove]
	])('a take-over answered %i %j is %s', async (status, body, code, words) => {
		server.script('/api/device/worker/runtime/claim', [{ status, body }]);
		// A 401 is refreshed once; the claim then answers 401 again.
		server.script('/labeler/token', [{ status: 200, body: { accessToken: bearer(2), refreshToken: 'r-new', expiresIn: 3600 } }]);
		server.script('/am/token/generate', [{ status: 200, body: { token: 'e', refresh_token: 'er' } }]);
		const err = await ro.takeOverHere();
		expect(server.hitsOf('/api/device/worker/runtime/claim')).toHaveLength(status === 401 ? 2 : 1);
		expect(err?.code).toBe(code);
		expect(err?.userMessage).toBe(words);
		expect(server.hitsOf('/api/device/worker/runtime/claim')[0].body).toEqual({ worker_id: 'w-7', runtime: 'desktop', via: 'click' });
		expect(get(ro.runtimeArbitrationGap)).toBe(code === 'RUNTIME_ARBITRATION_UNSUPPORTED' ? err : null);
		if (code === 'RUNTIME_ARBITRATION_TRANSFER_REFUSED') expect(err?.diagnostic).toMatch(/^Transfer refused: RUNTIME_ARBITRATION_TRANSFER_REFUSED\nPOST \/api\/device\/worker\/runtime\/claim returned HTTP/);
	});

	it('a granted take-over reads again and answers null; refusals are logged every time', async () => {
		server.script('/api/device/worker/runtime/claim', [{ status: 200, body: {} }, { status: 409 }, { status: 409 }]);
		server.script('/api/device/worker/runtime', [{ status: 200, body: v1({ activeRuntime: 'desktop' }) }]);
		expect(await ro.takeOverHere()).toBeNull();
		expect(get(ro.runtimeOwnership)).toBe('notStarted');
		await ro.takeOverHere();
		await ro.takeOverHere();
		expect(vi.mocked(log.warn).mock.calls.filter(([t]) => t.startsWith('[runtime-arbitration] Transfer refused'))).toHaveLength(2);
	});

	it('without a worker id nothing is sent and the take-over is refused', async () => {
		session.userData.set({ userAccount: 'acct-1', idToken: 'not-a-jwt' });
		const err = await ro.takeOverHere();
		expect(err?.userMessage).toBe(ro.USER_MESSAGES.noWorker);
		await ro.claimOnLocalStart();
		await ro.refreshRuntimeClaim();
		expect(server.hits).toHaveLength(0);
	});

	it.each([
		[200, 1],
		[404, 0],
		[409, 0]
	])('a claim before a Start answered %i reads again %i time(s) and never throws', async (status, reads) => {
		server.script('/api/device/worker/runtime/claim', [{ status, body: {} }]);
		server.script('/api/device/worker/runtime/release', [{ status, body: {} }]);
		server.script('/api/device/worker/runtime', [{ status: 200, body: v1() }]);
		await ro.claimOnLocalStart('click');
		await ro.releaseClaimOnLocalStop();
		expect(server.hitsOf('/api/device/worker/runtime')).toHaveLength(reads * 2);
		expect(server.hitsOf('/api/device/worker/runtime/release')[0].body).toEqual({ worker_id: 'w-7' });
	});

	it('sends the state hint with the runtime word', async () => {
		await ro.sendDesktopStateHint('running');
		expect(server.hitsOf('/api/device/state-hint')[0].body).toEqual({ worker_id: 'w-7', state: 'running', rt: 'desktop' });
	});
});
