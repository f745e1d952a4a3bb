// History back that the history guard can tell from the browser's own steps.

const CAME_BACK_MS = 1000;
let backAt = -Infinity;

/** Paths compare equal with or without a trailing slash. */
export function samePath(a: string, b: string): boolean {
	const norm = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p) || '/';
	return norm(a) === norm(b);
}

export function goBack(now: () => number = Date.now): void {
	backAt = now();
	history.back();
}

/** True within a second after `goBack`. */
export function cameBack(now: () => number = Date.now): boolean {
	return now() - backAt < CAME_BACK_MS;
}
