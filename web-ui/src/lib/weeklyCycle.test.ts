import { describe, expect, it } from 'vitest';
import { cycleWeekStart, elapsedEpochs, uptimePercent } from './reveal';
import { connectionStateOf } from './connectionState';

const at = (iso: string) => new Date(iso);

describe('the weekly cycle', () => {
	it.each([
		['2025-12-17T17:59:00Z', '2025-12-10T18:00:00.000Z', 41],
		['2025-12-17T18:00:00Z', '2025-12-17T18:00:00.000Z', 0],
		['2025-12-20T03:00:00Z', '2025-12-17T18:00:00.000Z', 14],
		['2025-12-16T23:00:00Z', '2025-12-10T18:00:00.000Z', 37],
		['2026-01-01T12:00:00Z', '2025-12-31T18:00:00.000Z', 4]
	])('at %s the cycle began %s with %i epochs elapsed', (now, start, elapsed) => {
		expect(cycleWeekStart(at(now)).toISOString()).toBe(start);
		expect(elapsedEpochs(at(now))).toBe(elapsed);
	});

	it.each([
		[{ weeklyEpochAccumulator: 40, now: at('2025-12-17T17:59:00Z') }, 97],
		[{ weeklyEpochAccumulator: 41, now: at('2025-12-17T17:59:00Z') }, 100],
		[{ weeklyEpochAccumulator: 0, now: at('2025-12-17T18:00:00Z') }, 100],
		[{ weeklyEpochAccumulator: 0, now: at('2025-12-10T22:00:00Z') }, 97],
		[{ weeklyEpochAccumulator: 0, now: at('2025-12-11T02:00:00Z') }, 95],
		[{ weeklyEpochAccumulator: 0, now: at('2025-12-17T17:59:59Z') }, 2],
		[{ weeklyEpochAccumulator: 3, weeklySecondsAccumulator: 7200, now: at('2025-12-11T02:00:00Z') }, 96],
		[{ weeklyEpochAccumulator: 3, weeklySecondsAccumulator: 0, now: at('2025-12-11T06:00:00Z') }, 100],
		[{ now: at('2025-12-10T17:59:59Z') }, null]
	])('uptime of %j is %s', (r, percent) => {
		expect(uptimePercent(r)).toBe(percent);
	});
});

describe("this device's connection state", () => {
	it.each([
		['reconnecting', true, true, true, false, 'reconnecting'],
		['idle', true, false, true, false, 'paused'],
		['idle', false, true, false, false, 'paused'],
		['idle', false, false, true, true, 'standalone'],
		['idle', false, false, true, false, 'connected'],
		['idle', false, false, false, false, 'disconnected']
	] as const)('auth %s paused %s yielded %s running %s pool %s: %s', (auth, paused, yielded, running, pool, state) => {
		expect(connectionStateOf(auth, paused, yielded, running, pool)).toBe(state);
	});
});
