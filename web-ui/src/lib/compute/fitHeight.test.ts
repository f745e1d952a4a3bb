import { describe, expect, it } from 'vitest';
import { FIT_MIN, fitScale } from './fitHeight';

describe('the compute screen’s scale', () => {
	it.each([
		['room to spare', 900, 600, 1],
		['exactly its height', 600, 600, 1],
		['three quarters of the room', 450, 600, 0.75],
		['never below the least scale', 100, 600, FIT_MIN],
		['no room at all', -20, 600, FIT_MIN],
		['nothing measured yet', 300, 0, 1]
	])('%s', (_name, available, natural, scale) => {
		expect(fitScale(available, natural)).toBe(scale);
	});
});
