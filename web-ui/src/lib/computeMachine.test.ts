import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';

vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn(), debug: vi.fn(), trace: vi.fn() }));

const m = await import('./computeMachine');
const lc = await import('./computeLifecycle');
const { baseUrls } = await import('./settings');

const state = (f: Partial<import('./computeMachine').EpochClockState> = {}) => ({ ...m.blankState(), ...f });

describe('reading the broker clock', () => {
	it.each([
		[{ epoch_progress_s: 100, earned_s: 14500 }, 14500],
		[{ epoch_progress_s: 100, earned_s: 14501 }, null],
		[{ epoch_progress_s: 14400 }, null],
		[{ epoch: 2, epoch_progress_s: 10.7 }, 28810],
		[{ epoch: 1, epoch_progress_s: 100, earned_s: 14500 }, 14500],
		[{ epoch: 2, epoch_progress_s: 100, earned_s: 14500 }, null],
		[{ epoch: -1, epoch_progress_s: 100 }, null],
		[{ epoch: 1.5, epoch_progress_s: 100, earned_s: 100 }, 100],
		[{ epoch_progress_s: -1, earned_s: 0 }, null],
		[{ epoch_progress_s: 5, earned_s: 5.9 }, 5],
		[[1], null],
		['x', null]
	])('%j reads as %s earned seconds', (clock, earned) => {
		expect(m.parseEpochClock(clock)?.earnedS ?? null).toBe(earned);
	});

	it('takes running false only when it says false, and a positive as_of_ms', () => {
		expect(m.parseEpochClock({ epoch: 0, epoch_progress_s: 1, running: 0, as_of_ms: -5 })).toEqual({ earnedS: 1, running: true, asOfMs: null });
		expect(m.parseEpochClock({ epoch: 0, epoch_progress_s: 1, running: false, as_of_ms: 77 })).toEqual({ earnedS: 1, running: false, asOfMs: 77 });
	});

	const clock = (f: Record<string, unknown> = {}) => ({ epoch_progress_s: 100, earned_s: 100, ...f });
	it.each([
		[undefined, null, 'bez_zegara', null, null],
		[{ epoch_progress_s: 'x' }, null, 'zepsuta', null, null],
		[clock(), null, null, 100000, 160000],
		[clock({ booked_age_ms: null }), null, 'bez_ksiegowania', null, null],
		[clock({ booked_age_ms: -1 }), null, 'zepsuta', null, null],
		[clock({ booked_age_ms: 2000 }), null, null, 98000, 160000],
		[clock({ booked_age_ms: 2000 }), 99000, 'sprzed_startu', 98000, null],
		[clock({ booked_age_ms: 331000 }), null, 'stara', -231000, null],
		[clock({ booked_age_ms: 330000 }), null, null, -230000, 160000]
	])('%j with local start %s: ignore %s, anchor %s, contact %s', (c, start, ignore, anchor, contact) => {
		const r = m.interpretBrokerReply(c, 100000, start);
		expect(r.ignore).toBe(ignore);
		expect(r.sample === null).toBe(ignore !== null);
		expect(r.anchor).toBe(anchor);
		expect(r.contactUntil).toBe(contact);
		if (c && ignore !== 'zepsuta') expect(r.broker?.earnedS).toBe(100);
	});

	it.each([
		[state(), 5, 0, 'przyjeta'],
		[state({ earnedSrv: 1000 }), 980, 0, 'spozniona'],
		[state({ earnedSrv: 14500 }), 100, 0, 'reset'],
		[state({ earnedSrv: 1000, probkaOd: 50 }), 1000, 40, 'spozniona'],
		[state({ earnedSrv: 1000, probkaOd: 50 }), 1000, 60, 'przyjeta'],
		[state({ earnedSrv: 1000 }), 1001, 0, 'przyjeta']
	])('judges %j against a sample of %i anchored at %i: %s', (s, earned, anchor, decision) => {
		expect(m.judgeSample(s, { earnedS: earned, running: true, asOfMs: null }, anchor)).toBe(decision);
	});

	it('applies a reset by blanking the display and a late sample not at all', () => {
		const s = state({ earnedSrv: 14500, probkaOd: 1, D: 14510, DOd: 2, czekaNaBrokera: true });
		m.applySample(s, { earnedS: 100, running: false, asOfMs: null }, 3, 'reset');
		expect(s).toEqual(state({ earnedSrv: 100, probkaOd: 3, running: false }));
		m.applySample(s, { earnedS: 50, running: true, asOfMs: null }, 4, 'spozniona');
		expect(s.earnedSrv).toBe(100);
	});
});

describe('merging an answer', () => {
	const reply = (earned: number, f: Partial<import('./computeMachine').Interpretation> = {}) => {
		const sample = { earnedS: earned, running: true, asOfMs: null };
		return { sample, ignore: null, broker: sample, anchor: 1000, contactUntil: 61000, ageMs: 0, ageAbsent: false, ...f };
	};
	it.each([
		['keeps a display ahead of the broker', state({ D: 120, earnedSrv: 110 }), 100, 120],
		['adopts a broker value above the display', state({ D: 120 }), 130, 130],
		['adopts when the display is a whole epoch ahead', state({ D: 14600 }), 100, 100],
		['adopts when nothing is displayed', state(), 100, 100]
	])('while stopped it %s', (_what, s, earned, d) => {
		m.mergeReply(s, reply(earned), false, 1000);
		expect(s.D).toBe(d);
	});

	it('does not re-anchor a repeat without the age field, extending the contact within 330 s', () => {
		const s = state({ earnedSrv: 100, probkaOd: 1000, kontaktDo: 61000 });
		m.mergeReply(s, reply(100, { ageAbsent: true, ageMs: null, anchor: 200000 }), true, 200000);
		expect(s.probkaOd).toBe(1000);
		expect(s.kontaktDo).toBe(260000);
		m.mergeReply(s, reply(100, { ageAbsent: true, ageMs: null, anchor: 400000 }), true, 400000);
		expect(s.kontaktDo).toBe(260000);
	});

	it('never moves the contact backwards and adopts the broker only when blank', () => {
		const s = state({ earnedSrv: 100, probkaOd: 500, kontaktDo: 90000, D: 100 });
		m.mergeReply(s, reply(150, { contactUntil: 61000 }), true, 1000);
		expect(s.kontaktDo).toBe(90000);
		expect(s.earnedSrv).toBe(150);
		const ignored = reply(999, { sample: null, ignore: 'stara' });
		m.mergeReply(s, ignored, true, 1000);
		expect(s.D).toBe(100);
		const blank = state();
		m.mergeReply(blank, ignored, true, 1000);
		expect(blank.D).toBe(999);
	});
});

describe('estimate and display', () => {
	it.each([
		[state(), 5000, null],
		[state({ earnedSrv: 100, probkaOd: 0 }), 10000, 110],
		[state({ earnedSrv: 100, probkaOd: 0 }), 2000000, 1000],
		[state({ earnedSrv: 100, probkaOd: 0, kontaktDo: 5000 }), 100000, 150],
		[state({ earnedSrv: 100, probkaOd: 10000 }), 0, 100]
	])('estimate of %j at %i is %s', (s, t, est) => {
		expect(m.estimateEarned(s, t)).toBe(est);
	});

	it.each([
		['jumps to an estimate 3 s ahead of the naive value', state({ D: 1000, DOd: 0, earnedSrv: 1004, probkaOd: 1000 }), 1000, 1004, false],
		['waits while the estimate is behind', state({ D: 1000, DOd: 0, earnedSrv: 998, probkaOd: 1000 }), 1000, 1000, true],
		['leaves the wait once the estimate reached the display', state({ D: 1000, DOd: 0, earnedSrv: 1000, probkaOd: 1000, czekaNaBrokera: true }), 1000, 1000, false],
		['moves on by the naive value', state({ D: 1000, DOd: 0, earnedSrv: 1000, probkaOd: 0 }), 1000, 1001, false],
		['shows the estimate when blank', state({ earnedSrv: 500, probkaOd: 0 }), 2000, 502, false],
		['freezes when the contact is lost', state({ D: 700, DOd: 0, earnedSrv: 700, probkaOd: 0, kontaktDo: 0 }), 46000, 700, false],
		['stays blank without an estimate', state(), 1000, null, false]
	])('%s', (_what, s, t, d, waits) => {
		m.advanceDisplay(s, t);
		expect(s.D).toBe(d);
		expect(s.czekaNaBrokera).toBe(waits);
		if (d !== null) expect(s.DOd).toBe(t);
	});

	it('keeps extrapolating past a stale answer until 45 s after the last contact, then freezes and reads stalled', () => {
		const s = state();
		const fresh = m.interpretBrokerReply({ epoch: 0, epoch_progress_s: 100, booked_age_ms: 0 }, 0, null);
		m.mergeReply(s, fresh, true, 0);
		m.advanceDisplay(s, 0);
		const stale = m.interpretBrokerReply({ epoch: 0, epoch_progress_s: 130, booked_age_ms: 331000 }, 30000, null);
		expect(stale.ignore).toBe('stara');
		m.mergeReply(s, stale, true, 30000);
		for (let t = 1000; t <= 105000; t += 1000) m.advanceDisplay(s, t);
		expect(s.D).toBe(205);
		expect(m.contactLost(s, 105000)).toBe(false);
		m.advanceDisplay(s, 106000);
		m.advanceDisplay(s, 120000);
		expect(m.contactLost(s, 120000)).toBe(true);
		expect(s.D).toBe(205);
		expect(m.recordOf(s, m.contactLost(s, 120000), true).stoi).toBe(true);
	});

	it.each([
		[state(), 0, 1000],
		[state({ D: 10.25, DOd: 0 }), 0, 750],
		[state({ D: 10, DOd: 0 }), 0, 1000],
		[state({ D: 10.9995, DOd: 0 }), 0, 1],
		[state({ D: 10, DOd: 0, kontaktDo: 0 }), 46000, 1000]
	])('next tick of %j at %i in %i ms', (s, t, ms) => {
		expect(m.nextTickDelay(s, t)).toBe(ms);
	});

	it('reports a jump on a suspended page or a slept machine, never on the first call', () => {
		const jump = m.makeJumpDetector();
		expect(jump(1_000_000, 0)).toBe(false);
		expect(jump(1_001_000, 1000)).toBe(false);
		expect(jump(1_012_001, 12001)).toBe(true);
		expect(jump(1_030_000, 13001)).toBe(true);
		expect(jump(1_031_000, 14001)).toBe(false);
	});

	it.each([
		[14399, '03:59:59'],
		[14400, '04:00:00'],
		[61, '00:01:01']
	])('formats %i seconds left as %s', (s, text) => {
		expect(m.formatTime(s)).toBe(text);
		expect(m.shortTime(text)).toBe(text.slice(1));
	});

	it('publishes the record from the display', () => {
		expect(m.recordOf(state({ D: 14401.7 }), false, true)).toEqual({
			timeLeft: 14399,
			formattedTime: '03:59:59',
			running: true,
			epochProgressS: 1,
			epochLenS: 14400,
			gotowy: true,
			stoi: false
		});
		expect(m.recordOf(state(), true, false)).toMatchObject({ timeLeft: 14400, formattedTime: '', gotowy: false, stoi: false });
	});
});

describe('reads', () => {
	let bridge: StandIn;
	const fetches = () => bridge.calls.filter((c) => c.name === 'epoch_fetch');
	const ok = (clock: Record<string, unknown>) => ({ result: { epoch_clock: clock, worker: 'w' } });

	beforeEach(() => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'] });
		bridge = installStandInBridge(globalThis, { store: { 'compute.entityToken': 'entity-1' }, answers: { epoch_fetch: ok({ epoch: 0, epoch_progress_s: 100 }) } });
		for (const k of ['info', 'warn', 'error'] as const) vi.spyOn(console, k).mockImplementation(() => {});
		m.resetTimerState();
	});
	afterEach(() => {
		m.stopActivityMonitorSync();
		m.stopTimer();
		m.resetEpochTracking();
		lc.computeRunKnown.set(false);
		lc.computeIsRunning.set(false);
		vi.useRealTimers();
	});

	it('reads through epoch_fetch with the broker address and the stored entity token, and shows the broker value while stopped', async () => {
		expect(await m.syncWithApi('w-1')).toBe(true);
		expect(fetches()[0].args).toEqual({ baseUrl: baseUrls.taskBroker, token: 'entity-1' });
		expect(get(m.timerState)).toMatchObject({ gotowy: true, timeLeft: 14300, formattedTime: '03:58:20' });
		expect(console.info).toHaveBeenCalledWith('[epoch] broker reply shape: top=[epoch_clock,worker] epoch_clock=[epoch,epoch_progress_s]');
		expect(console.info).toHaveBeenCalledWith('[epoch] src=get srv=100 lead=- D=100 decyzja=przyjeta wiek=brak wezel=stoi bank=-');
	});

	it('reads nothing without a token and says so once', async () => {
		bridge.store.delete('compute.entityToken');
		await m.syncWithApi('w-1');
		await m.syncWithApi('w-1');
		expect(fetches()).toHaveLength(0);
		expect(vi.mocked(console.warn).mock.calls.filter(([t]) => t === '[epoch] src=get bez tokenu')).toHaveLength(1);
	});

	it('throws away a read that straddles a reset and reads again', async () => {
		let release!: (v: unknown) => void;
		bridge.answers.epoch_fetch = () => new Promise((r) => (release = r));
		m.startActivityMonitorSync('w-1');
		await vi.advanceTimersByTimeAsync(0);
		m.resetTimerState();
		bridge.answers.epoch_fetch = ok({ epoch: 0, epoch_progress_s: 200 });
		release({ epoch_clock: { epoch: 0, epoch_progress_s: 100 } });
		await vi.advanceTimersByTimeAsync(0);
		expect(fetches()).toHaveLength(2);
		expect(m.epochClockState.D).toBe(200);
	});

	it('schedules one retry 10 s after two failed reads in a row', async () => {
		bridge.answers.epoch_fetch = { error: 'epoch_fetch: HTTP 503\n  upstream' };
		m.startActivityMonitorSync('w-1');
		await vi.advanceTimersByTimeAsync(0);
		await m.syncWithApi('w-1');
		expect(fetches()).toHaveLength(2);
		expect(console.warn).toHaveBeenCalledWith('[epoch] src=get blad="epoch_fetch: HTTP 503 upstream" D=-');
		await vi.advanceTimersByTimeAsync(9999);
		expect(fetches()).toHaveLength(2);
		await vi.advanceTimersByTimeAsync(1);
		expect(fetches()).toHaveLength(3);
		await vi.advanceTimersByTimeAsync(20000);
		expect(fetches()).toHaveLength(3);
	});

	it('after a failure, a stale answer while running schedules the re-reads at 15 and 30 s (± 3 s)', async () => {
		vi.spyOn(Math, 'random').mockReturnValue(1);
		lc.computeRunKnown.set(true);
		lc.computeIsRunning.set(true);
		// A fresh first answer ends the series the running node starts.
		bridge.answers.epoch_fetch = ok({ epoch: 0, epoch_progress_s: 90, booked_age_ms: 1000 });
		m.startActivityMonitorSync('w-1');
		await vi.advanceTimersByTimeAsync(0);
		bridge.answers.epoch_fetch = { error: 'offline' };
		await m.syncWithApi('w-1');
		bridge.answers.epoch_fetch = ok({ epoch: 0, epoch_progress_s: 100, booked_age_ms: 331000 });
		await m.syncWithApi('w-1');
		const after = fetches().length;
		await vi.advanceTimersByTimeAsync(17999);
		expect(fetches().length).toBe(after);
		await vi.advanceTimersByTimeAsync(1);
		expect(fetches().length).toBe(after + 1);
		await vi.advanceTimersByTimeAsync(15000);
		expect(fetches().length).toBe(after + 2);
	});

	it('runs a read series every 5 s after a local start, ending on a fresh sample', async () => {
		lc.computeRunKnown.set(true);
		m.resumeSync('w-1');
		await vi.advanceTimersByTimeAsync(100);
		const base = fetches().length;
		bridge.answers.epoch_fetch = ok({ epoch: 0, epoch_progress_s: 100, booked_age_ms: 120000 });
		lc.computeIsRunning.set(true);
		await vi.advanceTimersByTimeAsync(1100);
		expect(console.info).toHaveBeenCalledWith('[epoch] seria powod=start');
		await vi.advanceTimersByTimeAsync(10000);
		expect(fetches().length - base).toBe(3);
		bridge.answers.epoch_fetch = ok({ epoch: 0, epoch_progress_s: 120, booked_age_ms: 1000 });
		await vi.advanceTimersByTimeAsync(5000);
		const ended = fetches().length;
		await vi.advanceTimersByTimeAsync(20000);
		expect(fetches().length).toBe(ended);
		expect(localStorage.getItem('workerId')).toBe('w-1');
	});

	it('keeps the last 200 lines in the ring', async () => {
		for (let i = 0; i < 210; i++) await m.syncWithApi('w-1');
		const lines = (globalThis as unknown as { __quelvoZegar: string[] }).__quelvoZegar;
		expect(lines).toHaveLength(200);
		expect(lines.at(-1)).toMatch(/^\d{4}-\d\d-\d\dT.*Z \[epoch\] src=get /);
	});
});
