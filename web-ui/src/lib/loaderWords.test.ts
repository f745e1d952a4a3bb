import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LoaderWordsModel, PHASES, pickCaption, statusAt, type LoaderView } from './loaderWords';

describe('captions and statuses', () => {
	it('never draws the same caption twice in a row', () => {
		let prev: string | null = null;
		for (let i = 0; i < 200; i++) {
			const next = pickCaption(PHASES.session.captions, prev);
			expect(next).not.toBe(prev);
			prev = next;
		}
		expect(pickCaption(['only'], 'only')).toBe('only');
	});

	it.each([
		['environment', 44_999, null],
		['environment', 45_000, 'Still starting your environment…'],
		['environment', 75_000, "This is taking longer than expected. We're still waiting for your environment to respond."],
		['session', 8_000, 'Still establishing your session…'],
		['setup', 30_000, 'Still setting up your environment…'],
		['repair', 14_999, null]
	] as const)('%s after %i ms: %j', (phase, ms, status) => {
		expect(statusAt(phase, ms)).toBe(status);
	});
});

describe('over time', () => {
	let views: LoaderView[];
	let settled: number;
	let model: LoaderWordsModel;
	const make = (reducedMotion = false) =>
		new LoaderWordsModel({ reducedMotion, onChange: (v) => views.push(v), onSettled: () => settled++ });

	beforeEach(() => {
		vi.useFakeTimers();
		views = [];
		settled = 0;
	});
	afterEach(() => {
		model.dispose();
		vi.useRealTimers();
	});

	const captions = () => [...new Set(views.map((v) => `${v.captionSerial}:${v.caption}`))];

	it('draws a new caption every interval, and the long-wait status at its time', () => {
		model = make();
		model.start('session');
		expect(views.at(-1)?.accessible).toBe('Establishing your session…');
		vi.advanceTimersByTime(2_499);
		expect(captions()).toHaveLength(1);
		vi.advanceTimersByTime(1);
		expect(captions()).toHaveLength(2);
		vi.advanceTimersByTime(8_000);
		expect(views.at(-1)?.status).toBe('Still establishing your session…');
		expect(views.at(-1)?.accessible).toBe('Still establishing your session…');
	});

	it('lets a caption stand until it arrived and stood 1 s before the next', () => {
		model = make();
		model.start('session');
		vi.advanceTimersByTime(2_500);
		const second = Date.now();
		// in 480 + 1000 ms, then 1000 ms standing: the interval alone (2.5 s) would be early
		vi.advanceTimersByTime(2_500);
		const serials = views.map((v) => v.captionSerial);
		expect(Math.max(...serials)).toBe(3);
		expect(Date.now() - second).toBe(2_500);
	});

	it('settles once ending, after the last caption stood 1 s, and resumes when ending is lifted', () => {
		model = make();
		model.start('environment');
		vi.advanceTimersByTime(200);
		model.setEnding(true);
		vi.advanceTimersByTime(1_799);
		expect(settled).toBe(0);
		vi.advanceTimersByTime(1);
		expect(settled).toBe(1);
		const count = captions().length;
		vi.advanceTimersByTime(20_000);
		expect(captions()).toHaveLength(count);
		model.setEnding(false);
		vi.advanceTimersByTime(4_000);
		expect(captions().length).toBeGreaterThan(count);
	});

	it('settles at once under reduced motion', () => {
		model = make(true);
		model.start('setup');
		model.setEnding(true);
		vi.advanceTimersByTime(0);
		expect(settled).toBe(1);
	});

	it('counts the long wait from the phase change', () => {
		model = make();
		model.start('session', Date.now());
		vi.advanceTimersByTime(7_000);
		model.start('environment');
		vi.advanceTimersByTime(44_999);
		expect(views.at(-1)?.status).toBeNull();
		vi.advanceTimersByTime(1);
		expect(views.at(-1)?.status).toBe('Still starting your environment…');
	});
});
