import { writable } from 'svelte/store';

// Full-screen views step the tab bar aside while they are open.

const RETURN_MS = 1030;
let open = 0;
let returning: ReturnType<typeof setTimeout> | undefined;

export const asideCount = writable(0);

function mark(): void {
	const root = document.documentElement;
	if (open > 0) root.setAttribute('data-tasks-alone', '');
	else root.removeAttribute('data-tasks-alone');
}

export function enterAside(): void {
	open += 1;
	asideCount.set(open);
	mark();
}

export function leaveAside(): void {
	if (open === 0) return;
	open -= 1;
	asideCount.set(open);
	mark();
	if (open === 0) {
		const root = document.documentElement;
		root.setAttribute('data-nav-returning', '');
		clearTimeout(returning);
		returning = setTimeout(() => root.removeAttribute('data-nav-returning'), RETURN_MS);
	}
}
