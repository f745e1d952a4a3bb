import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

// Runs the document's own viewport script against a stand-in window.
const html = readFileSync(new URL('./app.html', import.meta.url), 'utf8');
const script = /<script>([\s\S]*?)<\/script>/.exec(html)![1];

const PLAIN = 'width=device-width, initial-scale=1, viewport-fit=cover, interactive-widget=resizes-content';

function page(innerWidth: number, screen: { width: number; height: number } | undefined) {
	let content = PLAIN;
	let writes = 0;
	let onResize: () => void = () => {};
	const meta = {
		getAttribute: () => content,
		setAttribute: (_: string, v: string) => {
			content = v;
			writes++;
		}
	};
	const win = { innerWidth, screen, addEventListener: (_: string, f: () => void) => (onResize = f) };
	new Function('window', 'document', script)(win, { querySelector: () => meta });
	return {
		get content() {
			return content;
		},
		get writes() {
			return writes;
		},
		resize(width: number, s?: { width: number; height: number }) {
			win.innerWidth = width;
			if (s) win.screen = s;
			onResize();
		}
	};
}

describe('viewport scaling', () => {
	it.each([
		['430 wide on a 430 screen', 430, { width: 430, height: 932 }, 'initial-scale=1.1944, viewport-fit=cover, interactive-widget=resizes-content'],
		['360 wide', 360, { width: 360, height: 800 }, PLAIN],
		['narrower than 360', 320, { width: 320, height: 640 }, PLAIN],
		['1000 wide on a large screen', 1000, { width: 2560, height: 1440 }, 'initial-scale=1.3, viewport-fit=cover, interactive-widget=resizes-content'],
		['no screen information', 400, undefined, 'initial-scale=1.1111, viewport-fit=cover, interactive-widget=resizes-content']
	])('%s', (_name, width, screen, expected) => {
		expect(page(width, screen).content).toBe(expected);
	});

	it('keeps the scale when a phone turns, and writes only on change', () => {
		const p = page(430, { width: 430, height: 932 });
		const first = p.content;
		// Turned: the laid-out width shrinks by the scale asked, the screen swaps its sides.
		p.resize(430 / 1.1944, { width: 932, height: 430 });
		expect(p.content).toBe(first);
		expect(p.writes).toBe(1);
	});
});
