// One open tip in the whole interface: opening a tip closes the previous one.

export const TIP_IN_MS = 280;
export const TIP_OUT_MS = 360;
export const TIP_AUTO_CLOSE_MS = 7000;

/** The tips' easing: slow at both ends. */
export const tipEasing = (t: number) => 0.5 - Math.cos(Math.PI * t) / 2;

interface OpenTip {
	close: () => void;
	timer: ReturnType<typeof setTimeout>;
}

let current: OpenTip | null = null;

/** Opens a tip (closing any other at once); answers the function that closes it. */
export function openTip(close: () => void, autoCloseMs = TIP_AUTO_CLOSE_MS): () => void {
	closeOpenTip();
	const tip: OpenTip = { close, timer: setTimeout(() => done(), autoCloseMs) };
	const done = () => {
		if (current !== tip) return;
		clearTimeout(tip.timer);
		current = null;
		tip.close();
	};
	current = tip;
	return done;
}

export function closeOpenTip(): void {
	if (!current) return;
	const tip = current;
	current = null;
	clearTimeout(tip.timer);
	tip.close();
}

export function hasOpenTip(): boolean {
	return current !== null;
}
