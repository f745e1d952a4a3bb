import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStandInBridge } from '../../tests/support/standInBridge.js';
import { startStandInServer, type StandInServer } from '../../tests/support/standInServer.js';

vi.mock('./api', async (original) => {
	const m = await original<typeof import('./api')>();
	return { ...m, apiClient: new m.ApiClient({ baseURL: 'http://placeholder', sleep: async () => {} }) };
});
vi.mock('./sessionStore', () => ({ setWorkerIdInStore: vi.fn() }));
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));

const { apiClient } = await import('./api');
const { changeOrder, deleteWorker, fetchWorkers } = await import('./workerPresence');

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
});

describe('worker list requests', () => {
	it('lists the account workers by account key', async () => {
		server.script('/api/device/getAllWorkers', [{ status: 200, body: [{ worker_id: 'w-1' }] }]);
		expect(await fetchWorkers('acct')).toEqual([{ worker_id: 'w-1' }]);
		expect(server.hitsOf('/api/device/getAllWorkers')[0].query.get('app_pub_key')).toBe('acct');
	});

	it('logs a failed list with the short description, not the raw error', async () => {
		server.script('/api/device/getAllWorkers', [{ status: 403, body: { error: 'FORBIDDEN', message: 'token=abc123 refused' } }]);
		await expect(fetchWorkers('acct')).rejects.toBeTruthy();
		expect(console.warn).toHaveBeenCalledWith('Error fetching workers:', 'status=403 code=FORBIDDEN message="token=[Filtered] refused"');
	});

	it('deletes one worker and fails when the server says no', async () => {
		server.script('/api/device/deleteWorker', [{ status: 200, body: { success: true } }, { status: 200, body: { success: false } }]);
		expect(await deleteWorker('w-2', 'acct')).toBe(true);
		expect(server.hitsOf('/api/device/deleteWorker')[0].body).toEqual({ deleted_workers_ids: ['w-2'], current_worker_id: 'w-2', app_pub_key: 'acct' });
		await expect(deleteWorker('w-2', 'acct', 'w-1')).rejects.toThrow('deleteWorker refused by server');
		expect((server.hitsOf('/api/device/deleteWorker')[1].body as { current_worker_id: string }).current_worker_id).toBe('w-1');
	});

	it.each([
		[{ success: false }, 'changeOrder refused by server'],
		[{ success: true, error: 'stale order' }, 'stale order'],
		[{ success: false, message: 'try later' }, 'try later']
	])('refuses a new order answered %j', async (body, message) => {
		server.script('/api/device/changeOrder', [{ status: 200, body }]);
		await expect(changeOrder(['w-1', 'w-2'], 'acct')).rejects.toThrow(message);
	});
});
