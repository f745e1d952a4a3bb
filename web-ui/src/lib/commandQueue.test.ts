import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandQueue } from './commandQueue';

vi.mock('./log', () => ({ warn: vi.fn() }));

beforeEach(() => {
	vi.useFakeTimers();
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
});

/** A call whose answers are scripted per attempt; records when each attempt started. */
function scripted(steps: Array<'ok' | 'fail' | 'hang' | { after: number }>) {
	const started: Array<{ name: string; at: number }> = [];
	let i = 0;
	const call = vi.fn((name: string) => {
		started.push({ name, at: Date.now() });
		const step = steps[Math.min(i++, steps.length - 1)];
		if (step === 'ok') return Promise.resolve(`${name}:done`);
		if (step === 'fail') return Promise.reject(new Error(`${name} failed`));
		if (step === 'hang') return new Promise<never>(() => {});
		return new Promise((r) => setTimeout(() => r(`${name}:late`), step.after));
	});
	return { call, started };
}

describe('CommandQueue', () => {
	it('fails a command after 15 s and never sends it again', async () => {
		const { call } = scripted([{ after: 16000 }]);
		const q = new CommandQueue(call);
		const result = q.enqueue('slow').catch((e: Error) => e.message);
		await vi.advanceTimersByTimeAsync(100 + 15000);
		expect(await result).toBe('Command slow timed out after 15000ms');
		await vi.advanceTimersByTimeAsync(60000);
		expect(call).toHaveBeenCalledTimes(1);
	});

	it('retries a failing command three times, then answers its result', async () => {
		const { call, started } = scripted(['fail', 'fail', 'fail', 'ok']);
		const q = new CommandQueue(call);
		const result = q.enqueue('flaky');
		await vi.runAllTimersAsync();
		expect(await result).toBe('flaky:done');
		expect(call).toHaveBeenCalledTimes(4);
		// 100 ms before each attempt, 500 ms after a failure, 50 ms after every attempt.
		const gaps = started.slice(1).map((s, i) => s.at - started[i].at);
		expect(gaps).toEqual([650, 650, 650]);
	});

	it('gives up after the fourth failed attempt with the last error', async () => {
		const { call } = scripted(['fail']);
		const q = new CommandQueue(call);
		const result = q.enqueue('broken').catch((e: Error) => e.message);
		await vi.runAllTimersAsync();
		expect(await result).toBe('broken failed');
		expect(call).toHaveBeenCalledTimes(4);
	});

	it('runs commands one at a time in arrival order, at least 150 ms apart', async () => {
		const { call, started } = scripted(['ok']);
		const q = new CommandQueue(call);
		const all = Promise.all([q.enqueue('a'), q.enqueue('b'), q.enqueue('c')]);
		await vi.runAllTimersAsync();
		expect(await all).toEqual(['a:done', 'b:done', 'c:done']);
		expect(started.map((s) => s.name)).toEqual(['a', 'b', 'c']);
		for (let i = 1; i < started.length; i++) expect(started[i].at - started[i - 1].at).toBeGreaterThanOrEqual(150);
	});

	it('puts a retried command back at the head of the queue', async () => {
		let failedOnce = false;
		const order: string[] = [];
		const q = new CommandQueue((name) => {
			order.push(name);
			if (name === 'first' && !failedOnce) {
				failedOnce = true;
				return Promise.reject(new Error('once'));
			}
			return Promise.resolve(name);
		});
		const all = Promise.all([q.enqueue('first'), q.enqueue('second')]);
		await vi.runAllTimersAsync();
		await all;
		expect(order).toEqual(['first', 'first', 'second']);
	});

	it('keeps a hanging command from blocking the queue forever', async () => {
		const { call } = scripted(['hang', 'ok']);
		const q = new CommandQueue(call);
		const first = q.enqueue('stuck').catch(() => 'timed out');
		const second = q.enqueue('next');
		await vi.runAllTimersAsync();
		expect(await first).toBe('timed out');
		expect(await second).toBe('next:done');
	});
});
