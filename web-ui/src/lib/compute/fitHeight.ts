// The compute screen is scaled down to the window's height rather than
// scrolled: its button and rings are one picture. Below half its size it
// stops shrinking and the page scrolls instead.

export const FIT_MIN = 0.5;

/** The scale that puts content `natural` pixels high into `available` pixels. */
export function fitScale(available: number, natural: number): number {
	if (!(natural > 0) || available >= natural) return 1;
	if (!(available > 0)) return FIT_MIN;
	return Math.max(FIT_MIN, available / natural);
}

export interface FitOptions {
	/** Pixels the page keeps under the screen (its foot and paddings). */
	below: () => number;
}

/**
 * An action on the screen's box: its first child is scaled from its top
 * centre and the box takes the scaled height, so what follows moves up.
 */
export function fitToHeight(node: HTMLElement, options: FitOptions) {
	let opts = options;
	let frame = 0;
	const inner = () => node.firstElementChild as HTMLElement | null;
	const pass = () => {
		frame = 0;
		const content = inner();
		if (!content) return;
		const natural = content.offsetHeight;
		const top = node.getBoundingClientRect().top + window.scrollY;
		const scale = fitScale(window.innerHeight - top - opts.below(), natural);
		node.dataset.fit = scale.toFixed(3);
		if (scale < 1) {
			content.style.transform = `scale(${scale})`;
			content.style.transformOrigin = 'top center';
			node.style.height = `${Math.floor(natural * scale)}px`;
		} else {
			content.style.removeProperty('transform');
			content.style.removeProperty('transform-origin');
			node.style.removeProperty('height');
		}
	};
	const schedule = () => {
		if (frame) cancelAnimationFrame(frame);
		frame = requestAnimationFrame(pass);
	};
	// The content's own size is not changed by its transform, so watching it
	// cannot feed back into the next pass.
	const sizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
	const content = inner();
	if (sizes && content) sizes.observe(content);
	window.addEventListener('resize', schedule);
	schedule();
	return {
		update(next: FitOptions) {
			opts = next;
			schedule();
		},
		destroy() {
			if (frame) cancelAnimationFrame(frame);
			sizes?.disconnect();
			window.removeEventListener('resize', schedule);
		}
	};
}
