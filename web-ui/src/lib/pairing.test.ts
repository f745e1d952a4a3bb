import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { startStandInServer, type StandInServer } from '../../tests/support/standInServer.js';

let server: StandInServer;
vi.mock('./authClients', async (original) => {
	const m = await original<typeof import('./authClients')>();
	return { ...m, signInClient: new m.SignInClient(() => server.url) };
});
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));

const pairing = await import('./pairing');
const handoff = await import('./pairingHandoff');
const { QuelvoAuthError } = await import('./errors');
const { pairingCodeOf, repairFailureWords, INVALID_CODE_WORDS } = await import('./repairDialog');

const KEY = 'A'.repeat(43) + '=';
const bearer = (claims: Record<string, unknown>) => `h.${btoa(JSON.stringify(claims)).replace(/=+$/, '')}.s`;

let bridge: StandIn;
beforeAll(async () => {
	server = await startStandInServer();
});
afterAll(() => server.close());
beforeEach(() => {
	server.reset();
	localStorage.clear();
	bridge = installStandInBridge(globalThis, { answers: { device_get_identity: { result: { deviceId: 'd', pubkeyB64: KEY } } } });
	for (const m of ['info', 'warn'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

describe('codes', () => {
	it.each([
		['ab12-cd34', 'AB12CD34', true],
		['quelvo://pair?code=ab12-cd34', 'AB12CD34', true],
		['HTTPS://app.example/desktop-pair?code=AB12%20CD34', 'AB12CD34', true],
		['  ab 12 - cd 34  ', 'AB12CD34', true],
		['ab12cd3', 'AB12CD3', false],
		['ab12cd345', 'AB12CD34', true],
		['ab1', 'AB1', false]
	])('%j applies as %s', (raw, code, submits) => {
		expect(pairing.normaliseCode(raw)).toBe(code);
		expect(pairing.codeShapeLine(code)).toContain(`submits=${submits}`);
		expect(pairing.codeShapeLine(code)).not.toContain(code);
	});

	it('reads the code parameter of a link, else the whole text', () => {
		expect(pairing.extractDeeplinkCode(' quelvo://pair?code=X1 ')).toBe('X1');
		expect(pairing.extractDeeplinkCode('quelvo://pair')).toBe('quelvo://pair');
		expect(pairing.extractDeeplinkCode(' AB12-CD34 ')).toBe('AB12-CD34');
	});

	it.each([
		['AB12-CD34', 'ab12cd34'],
		['ab12cd34', 'AB12-CD34'],
		['AB12 CD34', 'ab12-cd34']
	])('a code spent as %s is spent as %s', (spent, again) => {
		handoff.markCodeConsumed(spent);
		expect(handoff.wasCodeConsumed(again)).toBe(true);
		expect(handoff.wasCodeConsumed('ZZ99-ZZ99')).toBe(false);
	});

	it('keeps the last 20 distinct spent codes', () => {
		for (let i = 0; i < 25; i++) handoff.markCodeConsumed(`AB${String(i).padStart(2, '0')}-CD34`);
		handoff.markCodeConsumed('ab24cd34');
		const list = JSON.parse(localStorage.getItem('quelvo.pairing.consumedCodes')!);
		expect(list).toHaveLength(20);
		expect(list.at(-1)).toBe('ab24cd34');
		expect(handoff.wasCodeConsumed('AB04-CD34')).toBe(false);
		expect(handoff.wasCodeConsumed('AB05-CD34')).toBe(true);
	});

	it.each([
		['abcd1234', 'ABCD-1234'],
		['ABCD-1234', 'ABCD-1234'],
		['quelvo://pair?code=ab12-cd34', 'AB12-CD34'],
		['ABC-1234', null],
		['ABCD12345', null],
		['AB!D1234', null]
	])('pairingCodeOf(%j) = %j', (text, code) => {
		expect(pairingCodeOf(text)).toBe(code);
	});
	it('words an invalid re-pair code', () => {
		expect(INVALID_CODE_WORDS).toBe('This pairing code is not valid. Try pairing again.');
	});
});

describe('contract check', () => {
	const answer = (over: Record<string, unknown>) => ({
		accessToken: bearer({ worker_id: 'w-1' }),
		refreshToken: 'r',
		workerBinding: 'adopted',
		merchant: { walletAddress: 'acct' },
		...over
	});
	it.each([
		['adopted', {}, null],
		['created', { workerBinding: 'created' }, null],
		['the same bound id, padded', { workerId: ' w-1 ' }, null],
		['no claim', { accessToken: bearer({ sub: 'x' }) }, 'PAIRING_NO_WORKER_CLAIM'],
		['no binding', { workerBinding: undefined }, 'PAIRING_WORKER_BINDING_UNSUPPORTED'],
		['a differing bound id', { worker_id: 'w-2' }, 'PAIRING_WORKER_CLAIM_MISMATCH'],
		['a differing boundWorkerId', { boundWorkerId: 'w-3' }, 'PAIRING_WORKER_CLAIM_MISMATCH']
	])('%s', (_, over, code) => {
		const run = () => pairing.checkPairingContract(answer(over) as never);
		if (code === null) expect(run()).toEqual({ workerId: 'w-1', binding: (answer(over) as { workerBinding: string }).workerBinding });
		else {
			expect(run).toThrow(pairing.PairingContractError);
			try {
				run();
			} catch (err) {
				expect((err as { code: string }).code).toBe(code);
				expect(pairing.refusalFor(code).text).toBe('Something went wrong on our side. Pair again from the web app in a few minutes.');
			}
		}
	});

	it.each([
		['WORKER_ALREADY_BOUND', 'This pairing link belongs to a node on another computer. Pair again from the web app to set up this one.', 'Pair again'],
		['WORKER_WALLET_MISMATCH', 'This pairing link is for a different account. Sign in to the right account in the web app and pair again.', 'Pair again'],
		['DEVICE_PUBKEY_REQUIRED', "This computer couldn't use its secure key. If your system asks to unlock your keyring, allow it, then try again.", 'Try again'],
		['PAIRING_NO_DEVICE_KEY', "This computer couldn't use its secure key. If your system asks to unlock your keyring, allow it, then try again.", 'Try again'],
		['SOMETHING_ELSE', "This computer couldn't be paired. Pair again from the web app.", 'Pair again']
	])('refusal %s', (code, text, label) => {
		expect(pairing.refusalFor(code)).toMatchObject({ text, label });
	});
});

describe('pairing request', () => {
	it('sends the code, the device name, the version and the device key', async () => {
		server.script('/labeler/pair', [{ status: 200, body: { accessToken: 'a' } }]);
		await pairing.requestPairing('AB12-CD34', { requireDeviceKey: true });
		const body = server.hitsOf('/labeler/pair')[0].body as Record<string, unknown>;
		expect(body).toMatchObject({ clientId: 'quelvo-mobile', pairingCode: 'AB12-CD34', appVersion: '2.1.8', device_pubkey_b64: KEY });
		expect(String(body.deviceName)).toMatch(/^Quelvo Desktop/);
	});

	it('tries the device key 4 times, 200/400/600 ms apart, and sends nothing without it', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout'] });
		try {
			let tries = 0;
			bridge.answers.device_get_identity = () => (++tries < 3 ? Promise.reject('keyring locked') : { pubkeyB64: 'short' });
			const run = pairing.requestPairing('AB12-CD34', { requireDeviceKey: true }).catch((e) => e);
			await vi.advanceTimersByTimeAsync(199);
			expect(tries).toBe(1);
			await vi.advanceTimersByTimeAsync(1);
			expect(tries).toBe(2);
			await vi.advanceTimersByTimeAsync(1000);
			expect(tries).toBe(4);
			const err = await run;
			expect(err).toBeInstanceOf(pairing.PairingContractError);
			expect(err.code).toBe('PAIRING_NO_DEVICE_KEY');
			expect(err.diagnostic).toContain('device_get_identity returned a malformed snapshot: {"pubkeyB64":"short"}');
			expect(server.hitsOf('/labeler/pair')).toHaveLength(0);
		} finally {
			vi.useRealTimers();
		}
	});

	it.each([
		[{ status: 401, body: { error: 'invalid_grant', error_description: 'Code expired' } }, 401, 'Code expired', 'invalid_grant'],
		[{ status: 409, body: { code: 'TOO_MANY_WORKERS' } }, 409, 'Pairing failed', 'TOO_MANY_WORKERS'],
		[{ status: 400, body: {} }, 400, 'Pairing failed', undefined],
		[{ status: 403, body: { code: 'WORKER_ALREADY_BOUND', message: 'bound elsewhere' } }, 403, 'bound elsewhere', 'WORKER_ALREADY_BOUND']
	])('a refused pairing becomes the sign-in error %#', async (answer, status, message, code) => {
		server.script('/labeler/pair', [answer]);
		const err = await pairing.requestPairing('AB12-CD34', { requireDeviceKey: true }).catch((e) => e);
		expect(err).toBeInstanceOf(QuelvoAuthError);
		expect(err).toMatchObject({ status, message, code });
	});

	it('meets a closed port as status 0', async () => {
		const closed = await startStandInServer();
		const url = closed.url;
		await closed.close();
		const { SignInClient } = await import('./authClients');
		const err = await new SignInClient(() => url).post('/labeler/pair', {}, 'Pairing failed').catch((e) => e);
		expect(err).toMatchObject({ status: 0 });
	});
});

describe('words', () => {
	it.each([
		['HTTP 429 Too Many Requests. Wait for 42s', 'Too many attempts. Try again in 42s.'],
		['too many requests', 'Too many attempts. Please try again in a moment.'],
		['Network Error', 'Network error. Check your connection and try again.'],
		['connect ECONNREFUSED', 'Network error. Check your connection and try again.'],
		['DNS lookup failed', 'Network error. Check your connection and try again.'],
		['Backend URL not configured', 'Backend not configured. Reinstall the app and try again.'],
		['pool-worker register: quota reached', 'quota reached'],
		['x'.repeat(300), 'x'.repeat(200)]
	])('node setup words %j', (text, words) => {
		expect(pairing.nodeSetupErrorText(text)).toBe(words);
	});

	it('words a failed re-pair by its cause', () => {
		expect(repairFailureWords(new QuelvoAuthError('Network Error', 0, undefined))).toBe('Network Error. Check your connection and try again.');
		expect(repairFailureWords(new QuelvoAuthError('Code expired!', 401, undefined))).toBe(
			'Code expired! This pairing code is now used up. Start again from your browser.'
		);
		expect(repairFailureWords(new QuelvoAuthError('x', 403, 'WORKER_WALLET_MISMATCH'))).toBe(
			'This pairing link is for a different account. Sign in to the right account in the web app and pair again.'
		);
	});

	it('words the device limit', () => {
		expect(pairing.deviceLimitText('Limit of 5')).toBe('Limit of 5');
		expect(pairing.deviceLimitText(undefined)).toBe('Device limit reached: this account has 32 devices. Remove one on app.quelvo.example to add another.');
	});
});

describe('what a pairing keeps', () => {
	const FULL_DISK = { error: 'The disk is full: the setting was not saved.' };
	const OLD = { 'compute.accessToken': 'a-old', 'compute.refreshToken': 'r-old', 'compute.userKey': 'acct-old', 'compute.deviceId': 'd-old' };
	const answer = {
		accessToken: bearer({ worker_id: 'w-new' }),
		refreshToken: 'r-new',
		expiresIn: 3600,
		merchant: { walletAddress: 'acct-new' },
		device: { id: 'd-new' }
	} as Parameters<typeof pairing.persistPairing>[0];

	it('saves the new session in one save', async () => {
		bridge = installStandInBridge(globalThis, { store: { ...OLD }, answers: { auth_refresh_set_tokens: { result: null } } });
		await pairing.persistPairing(answer, { pushBundle: false });
		const writes = bridge.calls.filter((c) => c.name.startsWith('plugin:store|set'));
		expect(writes.map((c) => c.name)).toEqual(['plugin:store|set_many']);
		expect(Object.fromEntries(bridge.store)).toEqual({
			'compute.accessToken': answer.accessToken,
			'compute.refreshToken': 'r-new',
			'compute.userKey': 'acct-new',
			'compute.deviceId': 'd-new',
			'compute.isPoolWorker': false,
			'compute.workerId-acct-new': 'w-new'
		});
	});

	it('on a full disk leaves the old session whole and starts none', async () => {
		const { userData } = await import('./sessionStore');
		userData.set(null);
		bridge = installStandInBridge(globalThis, {
			store: { ...OLD },
			answers: { auth_refresh_set_tokens: { result: null }, 'plugin:store|set_many': FULL_DISK, 'plugin:store|set': FULL_DISK }
		});
		await expect(pairing.persistPairing(answer, { pushBundle: false })).rejects.toBe(FULL_DISK.error);
		expect(Object.fromEntries(bridge.store)).toEqual(OLD);
		expect(bridge.names()).not.toContain('auth_set_token');
		expect(bridge.names()).not.toContain('auth_refresh_set_tokens');
		expect(bridge.names()).not.toContain('secrets_set');
		const { get } = await import('svelte/store');
		expect(get(userData)).toBeNull();
	});
});
