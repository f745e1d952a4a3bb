import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { toasts } from './toasts';

beforeEach(() => {
	vi.useFakeTimers();
	toasts.clear();
});
afterEach(() => vi.useRealTimers());

it('numbers toasts, removes them after their duration and keeps duration 0 until dismissed', () => {
	const a = toasts.show('saved', 'success');
	const b = toasts.show('sticky', 'error', 0);
	const c = toasts.show('plain');
	expect(Number(b)).toBe(Number(a) + 1);
	expect(get(toasts).map((t) => [t.message, t.type, t.duration])).toEqual([
		['saved', 'success', 3000],
		['sticky', 'error', 0],
		['plain', 'info', 3000]
	]);
	vi.advanceTimersByTime(3000);
	expect(get(toasts).map((t) => t.id)).toEqual([b]);
	toasts.dismiss(b);
	expect(get(toasts)).toEqual([]);
	expect(c).not.toBe(a);
});
