import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge } from '../../tests/support/standInBridge.js';
import { startStandInServer, type StandInServer } from '../../tests/support/standInServer.js';

vi.mock('./api', async (original) => {
	const m = await original<typeof import('./api')>();
	return { ...m, apiClient: new m.ApiClient({ baseURL: 'http://placeholder', sleep: async () => {} }) };
});
vi.mock('./sessionStore', async () => ({ setWorkerIdInStore: vi.fn(), appStore: (await import('svelte/store')).writable({}) }));
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));

const du = await import('./devicesUptime');
const kind = await import('./deviceKind');
const { apiClient } = await import('./api');

describe('presence', () => {
	it.each([
		['12/5/2025, 12:30:00 AM', '2025-12-05T00:30:00.000Z'],
		['12/5/2025, 12:30:00 pm', '2025-12-05T12:30:00.000Z'],
		['1/15/2026,   3:04:05   PM', '2026-01-15T15:04:05.000Z'],
		['2026-01-15T10:00:00Z', '2026-01-15T10:00:00.000Z'],
		['yesterday', null],
		['', null],
		[null, null]
	])('%j is %s', (text, iso) => {
		expect(du.parseActivityTime(text)?.toISOString() ?? null).toBe(iso);
	});

	const now = new Date('2026-01-15T12:00:00Z');
	it.each([
		['2026-01-15T11:55:00.001Z', 'online'],
		['2026-01-15T11:55:00Z', 'recently'],
		['2026-01-15T11:30:00.001Z', 'recently'],
		['2026-01-15T11:30:00Z', 'offline'],
		['garbage', 'offline']
	])('last activity %s is %s', (text, status) => {
		expect(du.presenceFromLastActivity(text, now)).toBe(status);
	});

	it.each([
		['connected', null, 'online'],
		['standalone', null, 'online'],
		['reconnecting', null, 'recently'],
		['disconnected', '2026-01-15T11:59:00Z', 'offline'],
		['paused', '2026-01-15T11:59:00Z', 'online']
	])('this device %s is %s', (state, last, status) => {
		expect(du.thisDeviceStatus(state, last, now)).toBe(status);
	});

	it.each([
		['online', 'active'],
		['recently', 'recently active'],
		['x', 'offline']
	])('%s reads %s', (s, words) => expect(du.statusText(s)).toBe(words));

	it.each([
		['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Adreno 740', 'desktop'],
		[null, 'Adreno (TM) 740', 'phone'],
		['Mozilla/5.0 (Linux; Android 14)', 'NVIDIA', 'phone'],
		[null, 'Apple M2', 'desktop'],
		[null, 'llvmpipe', 'unknown']
	])('ua %j renderer %j is a %s', (ua, renderer, k) => {
		expect(kind.detectDeviceKind(ua, renderer)).toBe(k);
	});

	it('draws 24 globe frames with short coordinates', () => {
		const g = kind.globeSprite();
		expect(g.frames).toBe(24);
		expect(g.path.startsWith('M3 12A9 9 0 0 1 21 12')).toBe(true);
		expect(g.path).not.toMatch(/\d\.\d\d/);
		expect(g.path).not.toMatch(/\.0(?!\d)/);
	});
});

describe('names', () => {
	it('uses the word lists of their stated sizes and ends', async () => {
		const { adjectives, names } = await du.wordLists();
		expect([adjectives.length, adjectives[0], adjectives.at(-1)]).toEqual([1202, 'able', 'zygotic']);
		expect([names.length, names[0], names.at(-1)]).toEqual([4940, 'Aaren', 'Zuzana']);
	});

	it('gives one worker always the same three-word name, and others other names', async () => {
		const a = await du.readableWorkerName('w-1');
		expect(a).toMatch(/^[A-Z][a-z-]+-[A-Z][A-Za-z-]+-(?:[1-9]\d?|100)$/);
		expect(await du.readableWorkerName('w-1')).toBe(a);
		expect(await du.readableWorkerName('w-2')).not.toBe(a);
	});
});

describe('uptime pages and worker details', () => {
	let server: StandInServer;
	beforeAll(async () => {
		server = await startStandInServer();
		apiClient.getInstance().defaults.baseURL = server.url;
	});
	afterAll(() => server.close());
	beforeEach(() => {
		server.reset();
		installStandInBridge(globalThis, { answers: { auth_set_token: { result: null } } });
		apiClient.setAccessToken('b');
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		vi.spyOn(console, 'error').mockImplementation(() => {});
	});

	it('asks once for an offset within 10 minutes, always when forced, and keeps the page on a failure', async () => {
		const page = { workers: [{ worker_id: 'w-1' }], total: 40 };
		server.script('/api/device/devicesUptime', [{ body: page }, { body: page }, { status: 403, body: { error: 'nope' } }]);
		expect(await du.loadUptimePage()).toEqual(page);
		expect(await du.loadUptimePage()).toEqual(page);
		expect(server.hitsOf('/api/device/devicesUptime')).toHaveLength(1);
		expect(server.hitsOf('/api/device/devicesUptime')[0].query.get('limit')).toBe('32');
		await du.loadUptimePage({ force: true });
		expect(await du.loadUptimePage({ offset: 32 })).toBeNull();
		expect(get(du.uptimeStore)).toEqual({ isLoading: false, isRefreshing: false, error: '403: {"error":"nope"}', page });
		expect(server.hitsOf('/api/device/devicesUptime')[2].query.get('offset')).toBe('32');
	});

	it.each([
		[403, false],
		[404, false],
		[408, true],
		[429, true],
		[503, true]
	])('a worker-details answer %i is retried: %s', async (status, retried) => {
		server.script('/api/device/workerDetails', [{ status, body: {} }]);
		const err = await du.workerDetailsQueryFn('w-1').catch((e) => e);
		expect(du.retryWorkerDetails(0, err)).toBe(retried);
		expect(du.retryWorkerDetails(3, err)).toBe(false);
	});

	it('an unsuccessful answer fails with its own words', async () => {
		server.script('/api/device/workerDetails', [{ body: { success: false, error: '<b>gone</b>' } }, { body: { success: false } }, { body: { success: true, activityData: { seconds: 5 } } }]);
		await expect(du.workerDetailsQueryFn('w-1')).rejects.toThrow('<b>gone</b>');
		await expect(du.workerDetailsQueryFn('w-1')).rejects.toThrow('Failed to load worker data');
		expect((await du.workerDetailsQueryFn('w-1')).activityData?.seconds).toBe(5);
		expect(server.hitsOf('/api/device/workerDetails')[0].query.get('workerId')).toBe('w-1');
	});
});
