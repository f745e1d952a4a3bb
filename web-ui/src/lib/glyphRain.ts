// The welcome page's glyph rain: columns of drops in five scripts falling on
// a canvas that fades a little at every step.

import { faces } from 'virtual:rain-font';
import { RAIN_FAMILY, SCRIPTS } from './rainFont/glyphs.js';

const CELL = 5.4;
const DROPS_PER_COLUMN = 2;
const STEP_MS = 40;
const HEAD = 'rgba(224, 255, 244, 0.95)';
const TRAIL = 'rgba(61, 240, 194, 0.85)';
const FADE = 'rgba(1, 14, 16, 0.06)';

export { SCRIPTS };

// The rain's own faces, added once; drawing waits for them so the first
// frames do not fall back to boxes.
let facesReady: Promise<void> | null = null;
function loadRainFaces(): Promise<void> {
	if (facesReady) return facesReady;
	if (typeof FontFace === 'undefined' || typeof document === 'undefined' || !document.fonts) return Promise.resolve();
	facesReady = Promise.all(
		faces.map((f) => {
			const face = new FontFace(RAIN_FAMILY, `url(${f.url})`, { unicodeRange: f.unicodeRange });
			document.fonts.add(face);
			return face.load().then(
				() => undefined,
				(err) => console.warn('[welcome] a glyph rain face did not load:', err)
			);
		})
	).then(() => undefined);
	return facesReady;
}

interface Drop {
	column: number;
	row: number;
	script: string[];
	every: number;
	wait: number;
	head: string | null;
}

/** Starts the rain on `canvas`; answers a function that stops it. */
export function startGlyphRain(canvas: HTMLCanvasElement, options: { reducedMotion: boolean; random?: () => number }): () => void {
	const random = options.random ?? Math.random;
	const ctx = canvas.getContext('2d');
	if (!ctx) return () => {};
	let drops: Drop[] = [];
	let rows = 0;

	const restart = (d: Drop, anywhere: boolean) => {
		d.row = anywhere ? Math.floor(random() * rows) : -Math.floor(random() * rows * 0.6);
		d.script = SCRIPTS[Math.floor(random() * SCRIPTS.length)];
		d.every = 1 + Math.floor(random() * 3);
		d.wait = 0;
		d.head = null;
	};

	const layout = () => {
		const ratio = Math.min(3, window.devicePixelRatio || 1);
		const w = canvas.clientWidth;
		const h = canvas.clientHeight;
		canvas.width = Math.max(1, Math.round(w * ratio));
		canvas.height = Math.max(1, Math.round(h * ratio));
		ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
		ctx.fillStyle = '#010e10';
		ctx.fillRect(0, 0, w, h);
		ctx.font = `${CELL}px "${RAIN_FAMILY}", sans-serif`;
		ctx.textBaseline = 'top';
		rows = Math.ceil(h / CELL);
		const columns = Math.ceil(w / CELL);
		drops = [];
		for (let c = 0; c < columns; c++) {
			for (let k = 0; k < DROPS_PER_COLUMN; k++) {
				const d: Drop = { column: c, row: 0, script: SCRIPTS[0], every: 1, wait: 0, head: null };
				restart(d, true);
				drops.push(d);
			}
		}
	};

	const step = () => {
		ctx.fillStyle = FADE;
		ctx.fillRect(0, 0, canvas.clientWidth, canvas.clientHeight);
		for (const d of drops) {
			d.wait += 1;
			if (d.wait < d.every) continue;
			d.wait = 0;
			const x = d.column * CELL;
			if (d.head !== null && d.row >= 0) {
				ctx.fillStyle = TRAIL;
				ctx.fillText(d.head, x, d.row * CELL);
			}
			d.row += 1;
			if (d.row > rows) {
				restart(d, false);
				continue;
			}
			d.head = d.script[Math.floor(random() * d.script.length)];
			if (d.row >= 0) {
				ctx.fillStyle = HEAD;
				ctx.fillText(d.head, x, d.row * CELL);
			}
		}
	};

	let stopped = false;
	let timer: ReturnType<typeof setInterval> | null = null;
	const onResize = () => layout();
	const begin = () => {
		if (stopped) return;
		layout();
		if (options.reducedMotion) {
			// A still frame: twice the rows' count of steps, drawn once.
			for (let i = 0; i < rows * 2; i++) step();
			return;
		}
		timer = setInterval(step, STEP_MS);
		window.addEventListener('resize', onResize);
	};
	// The canvas shows its background at once; the drops wait for the faces.
	layout();
	void loadRainFaces().then(begin);
	return () => {
		stopped = true;
		if (timer) clearInterval(timer);
		window.removeEventListener('resize', onResize);
	};
}
