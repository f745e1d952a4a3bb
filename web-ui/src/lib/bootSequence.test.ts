import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';

vi.mock('./commandQueue', async () => {
	const { invoke } = await import('./bridge');
	return { commandQueue: { enqueue: (name: string, args: unknown) => invoke(name, args) } };
});
vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));
vi.mock('./reports', () => ({ reportWarning: vi.fn() }));

const { connectAndRegister } = await import('./bootSequence');
const { clearDeviceRegisterCache } = await import('./deviceRegister');
const log = await import('./log');
const { reportWarning } = await import('./reports');

let bridge: StandIn;
const ui = { step: () => {} };
const warnings = () => vi.mocked(log.warn).mock.calls.map(([line]) => String(line));

beforeEach(() => {
	clearDeviceRegisterCache();
	vi.mocked(log.warn).mockClear();
	vi.mocked(reportWarning).mockClear();
	for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

describe('device registration at boot', () => {
	it.each([
		{
			name: 'an address dialled but not saved (a full disk) registers all the same',
			answer: { error: 'the address was not saved: the disk is full' },
			registered: true,
			warning: '[layout] backend address set, the address was not saved: the disk is full'
		},
		{
			name: 'a saved address registers',
			answer: { result: null },
			registered: true,
			warning: null
		},
		{
			name: 'an address refused does not register, and says so',
			answer: { error: 'backend address refused: x is neither https nor a loopback host (the bearer would travel in the clear)' },
			registered: false,
			warning:
				'[layout] device-register-with-backend failed (non-fatal): backend address refused: x is neither https nor a loopback host (the bearer would travel in the clear)'
		}
	])('$name', async ({ answer, registered, warning }) => {
		bridge = installStandInBridge(globalThis, {
			answers: { auth_set_token: { result: null }, asset_set_backend_url: answer, device_register_with_backend: { result: null } }
		});
		await connectAndRegister(ui, 'https://deploy.test', 'bearer-1');
		expect(bridge.calls.map((c) => c.name)).toEqual(
			['auth_set_token', 'asset_set_backend_url', ...(registered ? ['device_register_with_backend'] : [])]
		);
		expect(warnings()).toEqual(warning ? [warning] : []);
		expect(vi.mocked(reportWarning).mock.calls.length).toBe(registered ? 0 : 1);
	});
});
