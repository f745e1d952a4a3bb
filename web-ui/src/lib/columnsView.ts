import { readable, derived } from 'svelte/store';

export const WIDE_QUERY = '(min-width: 1024px) and (min-height: 800px)';

/** True while the window matches a media query. */
export function mediaMatches(query: string) {
	return readable(false, (set) => {
		if (typeof window === 'undefined' || !window.matchMedia) return;
		const mq = window.matchMedia(query);
		set(mq.matches);
		const on = (e: MediaQueryListEvent) => set(e.matches);
		mq.addEventListener('change', on);
		return () => mq.removeEventListener('change', on);
	});
}

/** No hover and a coarse pointer: a touch screen. */
export const TOUCH_ONLY_QUERY = '(hover: none) and (pointer: coarse)';
/** True while the pointer is a touch screen's. */
export const touchOnly = mediaMatches(TOUCH_ONLY_QUERY);

/** True while the window is wide enough for columns. */
export const columnsView = mediaMatches(WIDE_QUERY);

export const startPathFor = (wide: boolean) => (wide ? '/compute' : '/tasks');

export const startPath = derived(columnsView, startPathFor);
