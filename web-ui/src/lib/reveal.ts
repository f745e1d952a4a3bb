import { readable, type Readable } from 'svelte/store';

export const REVEAL_MS = 400;

/** True for 400 ms each time `loading` turns from true to false. */
export function reveal(loading: Readable<boolean>): Readable<boolean> {
	return readable(false, (set) => {
		let was: boolean | undefined;
		let timer: ReturnType<typeof setTimeout> | undefined;
		const stop = loading.subscribe((now) => {
			if (was === true && now === false) {
				set(true);
				clearTimeout(timer);
				timer = setTimeout(() => set(false), REVEAL_MS);
			}
			was = now;
		});
		return () => {
			stop();
			clearTimeout(timer);
		};
	});
}
