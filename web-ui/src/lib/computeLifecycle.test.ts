import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';

const arbitration = vi.hoisted(() => ({
	claimOnLocalStart: vi.fn(async () => {}),
	releaseClaimOnLocalStop: vi.fn(async () => {}),
	sendDesktopStateHint: vi.fn(async () => {})
}));
vi.mock('./runtimeOwnership', () => arbitration);

const lc = await import('./computeLifecycle');

let bridge: StandIn;
const ok = (result: unknown = null) => ({ result });
const names = (name: string) => bridge.calls.filter((c) => c.name === name);

function deferred<T>() {
	let resolve!: (v: T) => void;
	const promise = new Promise<T>((r) => (resolve = r));
	return { promise, resolve };
}

function shell(answers: Record<string, unknown> = {}) {
	bridge = installStandInBridge(globalThis, {
		answers: {
			compute_user_is_running: ok(false),
			compute_pause_reason: ok({ paused: false, reason: null, sampled: true }),
			compute_yield_state: ok(false),
			compute_state_get: ok({ supported: false, hostFailure: null }),
			compute_user_start: ok(),
			compute_user_stop: ok(),
			asset_uninstall: ok(),
			...answers
		}
	});
}

beforeEach(() => {
	shell();
	for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => {
	lc.stopComputeLifecyclePoll();
	vi.useRealTimers();
});

describe('one poll', () => {
	it.each([
		[2000, true],
		[7000, false]
	])('a "not running" answer %i ms after an accepted Start leaves running=%s', async (after, running) => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'performance'] });
		await lc.startCompute();
		expect(get(lc.computeIsRunning)).toBe(true);
		vi.advanceTimersByTime(after);
		await lc.pollOnce();
		expect(get(lc.computeIsRunning)).toBe(running);
		expect(get(lc.computeRunKnown)).toBe(true);
	});

	it('discards an answer asked before a Stop and answered after it, whatever it says', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout'] });
		const late = deferred<boolean>();
		let first = true;
		shell({
			compute_user_is_running: () => {
				if (!first) return false;
				first = false;
				return late.promise;
			}
		});
		lc.computeIsRunning.set(true);
		const polling = lc.pollOnce();
		const stopping = lc.stopCompute();
		await vi.advanceTimersByTimeAsync(0);
		late.resolve(true);
		await polling;
		expect(get(lc.computeIsRunning)).toBe(false);
		await vi.advanceTimersByTimeAsync(2000);
		await stopping;
		expect(get(lc.computeBusy)).toBe(false);
	});

	it('stores the posture and the yield, and keeps the run value when the question fails', async () => {
		shell({
			compute_user_is_running: { error: 'boom' },
			compute_pause_reason: ok({ paused: true, reason: 'battery', sampled: true }),
			compute_yield_state: ok(true)
		});
		lc.computeIsRunning.set(true);
		await lc.pollOnce();
		expect(get(lc.computeIsRunning)).toBe(true);
		expect(get(lc.computeRunKnown)).toBe(false);
		expect(get(lc.computePosture)).toEqual({ paused: true, reason: 'battery', sampled: true });
		expect(get(lc.computeYielded)).toBe(true);
		expect(get(lc.computePauseReasonText)).toBe("you're on battery");
		expect(console.warn).toHaveBeenCalledWith('[computeLifecycle] poll failed:', 'boom');
	});
});

describe('postures to words', () => {
	it.each([
		[true, { paused: true, reason: 'settling', sampled: true }, 'Resuming shortly', false, null],
		[true, { paused: true, reason: 'supervisor-gone', sampled: true }, 'Paused', true, null],
		[true, { paused: true, reason: 'fullscreen', sampled: true }, 'Paused: a fullscreen app is running', true, 'a fullscreen app is running'],
		[true, { paused: true, reason: 'vram', sampled: false }, null, false, null],
		[false, { paused: true, reason: 'battery', sampled: true }, "Paused: you're on battery", false, null],
		[true, { paused: false, reason: 'battery', sampled: true }, null, false, null],
		[true, { paused: true, reason: null, sampled: true }, null, false, null]
	])('running=%s %j: label %j, paused %s, reason %j', (running, posture, label, paused, reason) => {
		expect(lc.pauseLabelOf(posture)).toBe(label);
		expect(lc.isPausedOf(running, posture)).toBe(paused);
		expect(lc.pauseReasonTextOf(running, posture)).toBe(reason);
	});

	it('derives the run state from busy and running', () => {
		lc.computeIsRunning.set(true);
		expect(get(lc.computeRunState)).toBe('running');
		lc.computeBusy.set(true);
		expect(get(lc.computeRunState)).toBe('transitioning');
		lc.computeBusy.set(false);
		lc.computeIsRunning.set(false);
		expect(get(lc.computeRunState)).toBe('idle');
	});
});

describe('host failures', () => {
	const sidecar = { component: 'llm_sidecar', code: 127, kind: 'missing_runtime', exit: 'exit status: 127' };
	const host = { component: 'bundle_host', code: 126, kind: 'bad_image' };

	it('asks the state once while running, dropping the node host and showing other components', async () => {
		shell({ compute_user_is_running: ok(true), compute_state_get: ok({ hostFailure: sidecar }) });
		lc.computeHostFailure.set({ ...host });
		await lc.pollOnce();
		expect(get(lc.computeHostFailure)).toEqual(sidecar);
		bridge.answers.compute_state_get = ok({ hostFailure: host });
		lc.computeHostFailure.set({ ...host });
		await lc.pollOnce();
		await lc.pollOnce();
		expect(names('compute_state_get')).toHaveLength(1);
		expect(get(lc.computeHostFailure)).toBeNull();
	});

	it('shows the recorded failure unchanged at every poll while not running', async () => {
		shell({ compute_state_get: ok({ hostFailure: host }) });
		await lc.pollOnce();
		expect(get(lc.computeHostFailure)).toEqual(host);
		bridge.answers.compute_state_get = ok({ hostFailure: null });
		await lc.pollOnce();
		expect(get(lc.computeHostFailure)).toBeNull();
		expect(names('compute_state_get')).toHaveLength(2);
	});

	it.each([
		[{ kind: 'early_exit', code: 3.9 }, { component: 'bundle_host', code: 3, kind: 'early_exit' }],
		[{ component: '', kind: 'bad_image', code: 'x', exit: 'e' }, { component: 'bundle_host', code: 0, kind: 'bad_image', exit: 'e' }],
		[{ component: 'render_host', code: 1 }, null],
		[null, null]
	])('reads %j as %j', (raw, read) => {
		expect(lc.readHostFailure(raw)).toEqual(read);
	});

	it('takes the failure event and reconciles at once; a stop drops both subscriptions', async () => {
		lc.startComputeLifecyclePoll();
		await vi.waitFor(() => expect(bridge.listening('compute_yield_changed')).toBe(1));
		expect(bridge.listening('compute_host_failed')).toBe(1);
		const before = names('compute_user_is_running').length;
		bridge.answers.compute_state_get = ok({ hostFailure: sidecar });
		bridge.emit('compute_host_failed', sidecar);
		expect(get(lc.computeHostFailure)).toEqual(sidecar);
		await vi.waitFor(() => expect(names('compute_user_is_running').length).toBe(before + 1));
		bridge.emit('compute_yield_changed', true);
		expect(get(lc.computeYielded)).toBe(true);
		lc.stopComputeLifecyclePoll();
		expect(bridge.listening('compute_host_failed')).toBe(0);
		expect(bridge.listening('compute_yield_changed')).toBe(0);
		expect(get(lc.computeYielded)).toBe(false);
		expect(get(lc.computeHostFailure)).toBeNull();
	});

	it('drops a subscription that arrives after the poll stopped', async () => {
		lc.startComputeLifecyclePoll();
		lc.stopComputeLifecyclePoll();
		await new Promise((r) => setTimeout(r, 10));
		expect(bridge.listening('compute_host_failed')).toBe(0);
		expect(bridge.listening('compute_yield_changed')).toBe(0);
	});

	it('polls now and every 2 s, once however often it is started', async () => {
		vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
		lc.startComputeLifecyclePoll();
		lc.startComputeLifecyclePoll();
		await vi.waitFor(() => expect(names('compute_user_is_running')).toHaveLength(1));
		await vi.advanceTimersByTimeAsync(4000);
		expect(names('compute_user_is_running')).toHaveLength(3);
	});
});

describe('the host-failure sentence', () => {
	const f = (component: string, kind: string, code = 1) => ({ component, kind, code });
	it.each([
		[f('bundle_host', 'early_exit'), true, null],
		[
			f('bundle_host', 'early_exit', 134),
			false,
			'The node host stopped right after starting (exit code 134). Press Start again; if it keeps happening, reinstall Quelvo Desktop from https://releases.quelvo.example/desktop/linux.'
		],
		[
			f('llm_sidecar', 'bad_image', 126),
			true,
			'Quelvo could not start its AI engine (quelvo-llm-sidecar): one of its components is damaged (exit code 126). The node keeps running without it. Reinstall Quelvo Desktop from https://releases.quelvo.example/desktop/linux.'
		],
		[
			f('render_host', 'missing_runtime', 127),
			false,
			'Quelvo could not start its page renderer (quelvo-render-host): a program or shared library it needs is missing on this computer. Install it from https://releases.quelvo.example/desktop/linux/requirements, then press Start again.'
		],
		[
			f('llm_sidecar', 'missing_runtime', 127),
			true,
			'Quelvo could not start its AI engine (quelvo-llm-sidecar): a program or shared library it needs is missing on this computer. The node keeps running without it. Install it from https://releases.quelvo.example/desktop/linux/requirements, then stop the node and start it again.'
		],
		[
			f('ocr_host', 'dll_init_failed'),
			false,
			'Quelvo could not start a helper process (ocr_host): a system component failed to initialise. Restart the computer; if it keeps happening, reinstall Quelvo Desktop.'
		],
		[
			f('render_host', 'early_exit', -1073741515),
			true,
			'The page renderer (quelvo-render-host) stopped right after starting (exit code 0xC0000135). The node keeps running without it. Stop the node and start it again; if it keeps happening, reinstall Quelvo Desktop from https://releases.quelvo.example/desktop/linux.'
		]
	])('%j running=%s', (failure, running, sentence) => {
		expect(lc.hostFailureMessage(failure, running)).toBe(sentence);
	});

	it.each([
		[1, '1'],
		[-1073741515, '0xC0000135'],
		[3221225794, '0xC0000142'],
		[3221225471, '3221225471'],
		[Number.NaN, 'NaN']
	])('writes exit code %s as %s', (code, text) => {
		expect(lc.exitCodeText(code)).toBe(text);
	});
});

describe('Start and Stop', () => {
	it('claims, starts, and hints "running" without waiting', async () => {
		await lc.startCompute();
		expect(arbitration.claimOnLocalStart).toHaveBeenCalledWith('click');
		expect(names('compute_user_start')).toHaveLength(1);
		await vi.waitFor(() => expect(arbitration.sendDesktopStateHint).toHaveBeenCalledWith('running'));
		expect(get(lc.computeBusy)).toBe(false);
	});

	it('starts although the claim failed', async () => {
		arbitration.claimOnLocalStart.mockRejectedValueOnce(new Error('offline'));
		await lc.startCompute();
		expect(get(lc.computeIsRunning)).toBe(true);
		expect(console.warn).toHaveBeenCalledWith('[compute] claim on start failed:', expect.any(Error));
	});

	it.each([
		['compute_user_start: bundle entry not found at /home/u/.local/share/com.quelvo.app/bundles/scripts/b-7/content/main.js', 'b-7'],
		['bundle entry not found at C:\\Users\\u\\bundles\\scripts\\b-8\\content\\main.js', 'b-8']
	])('an orphaned bundle (%s) is uninstalled and the interface reloads', async (text, id) => {
		shell({ compute_user_start: { error: text } });
		const reload = vi.spyOn(lc.reloader, 'reload').mockImplementation(() => {});
		await expect(lc.startCompute()).resolves.toBeUndefined();
		expect(names('asset_uninstall')[0].args).toEqual({ bundleId: id });
		expect(reload).toHaveBeenCalledOnce();
		expect(get(lc.computeIsRunning)).toBe(false);
	});

	it.each([['compute_user_start: refused — this device was removed from the account'], ['bundle entry not found at /x/scripts/content']])(
		'rejects with the refusal %s',
		async (text) => {
			shell({ compute_user_start: { error: text } });
			const reload = vi.spyOn(lc.reloader, 'reload').mockImplementation(() => {});
			await expect(lc.startCompute()).rejects.toBe(text);
			expect(reload).not.toHaveBeenCalled();
			expect(get(lc.computeBusy)).toBe(false);
		}
	);

	it('stops, releases and hints side by side, then polls four times 500 ms apart', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout'] });
		lc.computeIsRunning.set(true);
		const stopping = lc.stopCompute();
		await vi.advanceTimersByTimeAsync(0);
		expect(get(lc.computeIsRunning)).toBe(false);
		expect(get(lc.computeBusy)).toBe(true);
		expect(arbitration.releaseClaimOnLocalStop).toHaveBeenCalledOnce();
		expect(arbitration.sendDesktopStateHint).toHaveBeenCalledWith('stopped');
		await vi.advanceTimersByTimeAsync(499);
		expect(names('compute_user_is_running')).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1501);
		await stopping;
		expect(names('compute_user_is_running')).toHaveLength(4);
		expect(get(lc.computeBusy)).toBe(false);
	});

	it('a failed Stop rejects and clears busy', async () => {
		shell({ compute_user_stop: { error: 'compute_user_stop: no' } });
		lc.computeIsRunning.set(true);
		await expect(lc.stopCompute()).rejects.toBe('compute_user_stop: no');
		expect(get(lc.computeBusy)).toBe(false);
		expect(get(lc.computeIsRunning)).toBe(true);
	});
});
