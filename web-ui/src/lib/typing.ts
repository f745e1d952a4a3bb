// Touch devices only: while a text field has focus, keep it in the part of
// the window that the on-screen keyboard leaves visible.

import { TOUCH_ONLY_QUERY } from './columnsView';

const KEYBOARD_DELTA = 80;
const MARGIN = 16;
const MIN_CLEAR = 40;
const MAX_CLEAR = 140;
const RECHECK_MS = 250;
const CLEAR_AFTER_BLUR_MS = 120;
const TEXT_FIELDS = 'input:not([type=button]):not([type=checkbox]):not([type=radio]):not([type=submit]), textarea, [contenteditable="true"]';

export function isTouchOnly(): boolean {
	return typeof matchMedia === 'function' && matchMedia(TOUCH_ONLY_QUERY).matches;
}

/** The clearance under the top edge: the tallest ancestor top padding, bounded. */
export function topClearance(paddings: number[], viewportHeight: number): number {
	const pad = Math.max(0, ...paddings);
	return Math.min(Math.max(pad, MIN_CLEAR), MAX_CLEAR, viewportHeight / 3);
}

function ancestorPaddings(el: Element): number[] {
	const out: number[] = [];
	for (let p = el.parentElement; p; p = p.parentElement) out.push(parseFloat(getComputedStyle(p).paddingTop) || 0);
	return out;
}

export function installTyping(): () => void {
	if (!isTouchOnly() || !window.visualViewport) return () => {};
	const vv = window.visualViewport;
	const root = document.documentElement;
	let field: HTMLElement | null = null;
	let baseHeight = vv.height;
	let keyboardUp = false;
	let recheck: ReturnType<typeof setTimeout> | undefined;
	let clearMark: ReturnType<typeof setTimeout> | undefined;

	const reveal = () => {
		if (!field) return;
		const target = (field.closest('[data-tk-band]') as HTMLElement | null) ?? field;
		const r = target.getBoundingClientRect();
		const top = vv.offsetTop + topClearance(ancestorPaddings(target), vv.height);
		const bottom = vv.offsetTop + vv.height - MARGIN;
		const behavior: ScrollBehavior = matchMedia('(prefers-reduced-motion: reduce)').matches ? 'instant' : 'smooth';
		if (r.top < top) window.scrollBy({ top: r.top - top, behavior });
		else if (r.bottom > bottom) window.scrollBy({ top: Math.min(r.bottom - bottom, r.top - top), behavior });
	};

	const onResize = () => {
		const delta = baseHeight - vv.height;
		if (!keyboardUp && delta >= KEYBOARD_DELTA) keyboardUp = true;
		else if (keyboardUp && delta < KEYBOARD_DELTA) keyboardUp = false;
		clearTimeout(recheck);
		recheck = setTimeout(reveal, RECHECK_MS);
	};

	const onFocusIn = (e: FocusEvent) => {
		const el = e.target instanceof HTMLElement ? e.target : null;
		if (!el || !el.matches(TEXT_FIELDS)) return;
		clearTimeout(clearMark);
		if (!field) baseHeight = vv.height;
		field = el;
		root.setAttribute('data-tasks-typing', '');
		reveal();
	};

	const onFocusOut = () => {
		clearTimeout(clearMark);
		clearMark = setTimeout(() => {
			if (document.activeElement instanceof HTMLElement && document.activeElement.matches(TEXT_FIELDS)) return;
			field = null;
			root.removeAttribute('data-tasks-typing');
		}, CLEAR_AFTER_BLUR_MS);
	};

	vv.addEventListener('resize', onResize);
	document.addEventListener('focusin', onFocusIn);
	document.addEventListener('focusout', onFocusOut);
	window.addEventListener('tk-reveal', reveal);
	return () => {
		clearTimeout(recheck);
		clearTimeout(clearMark);
		vv.removeEventListener('resize', onResize);
		document.removeEventListener('focusin', onFocusIn);
		document.removeEventListener('focusout', onFocusOut);
		window.removeEventListener('tk-reveal', reveal);
		root.removeAttribute('data-tasks-typing');
	};
}
