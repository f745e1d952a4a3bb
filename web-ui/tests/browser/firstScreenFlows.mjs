// Browser tests of the first screens a person sees: the welcome page's glyph
// rain draws a real glyph for every character, and the start screen's words
// stand centred under the ring.

import { SCRIPTS, RAIN_FAMILY } from '../../src/lib/rainFont/glyphs.js';
import { scriptBackend, shellAnswers, SIGNED_IN } from './flows.mjs';

export function registerFirstScreenFlows(test, { assert, equal, onPage }) {
	test("the welcome page's glyph rain has a face for every character it draws, none an empty box", async ({ open }) => {
		const page = await open('/', {});
		await onPage(page, 'Welcome');
		await page.waitForFunction(
			(family) => [...document.fonts].filter((f) => f.family.replace(/"/g, '') === family && f.status === 'loaded').length === 2,
			RAIN_FAMILY
		);
		// Each character drawn as the rain draws it, against the box drawn for
		// a code point no font has: a glyph that matches the box is missing.
		const boxes = await page.evaluate(
			({ chars, family }) => {
				const canvas = document.createElement('canvas');
				canvas.width = canvas.height = 48;
				const ctx = canvas.getContext('2d', { willReadFrequently: true });
				const draw = (c) => {
					ctx.clearRect(0, 0, 48, 48);
					ctx.font = `40px "${family}"`;
					ctx.textBaseline = 'top';
					ctx.fillStyle = '#fff';
					ctx.fillText(c, 2, 2);
					return ctx.getImageData(0, 0, 48, 48).data.join(',');
				};
				const box = draw('\u0378');
				const blank = draw(' ');
				const covered = (c) =>
					[...document.fonts].some((f) => f.family.replace(/"/g, '') === family && f.status === 'loaded' && f.unicodeRange.includes('U+' + c.codePointAt(0).toString(16).toUpperCase()));
				return chars.filter((c) => {
					const shot = draw(c);
					return shot === box || shot === blank || !covered(c);
				});
			},
			{ chars: SCRIPTS.flat(), family: RAIN_FAMILY }
		);
		equal(boxes.join(''), '', 'characters without a glyph of the rain font');
	});

	test('the start screen centres its words under the ring', async ({ open, backend }) => {
		scriptBackend(backend);
		// No node script arrives: the start screen waits with its words.
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers({ asset_list_installed: { result: [] } }) });
		const caption = page.locator('[data-start-screen] .loader-words .caption').first();
		await caption.waitFor({ state: 'attached' });
		await page.waitForFunction(() => (document.querySelector('[data-start-screen] .loader-words .caption')?.textContent ?? '').length > 8);
		for (const size of [
			{ width: 1280, height: 800 },
			{ width: 720, height: 600 }
		]) {
			await page.setViewportSize(size);
			const at = await page.evaluate(() => {
				const mid = (el) => {
					const r = el.getBoundingClientRect();
					return { mid: r.left + r.width / 2, width: r.width };
				};
				return {
					ring: mid(document.querySelector('[data-start-screen] .logo-loader')),
					words: mid(document.querySelector('[data-start-screen] .loader-words .caption')),
					window: innerWidth / 2
				};
			});
			assert(at.words.width > 40, `the caption has no width (${at.words.width} px)`);
			assert(Math.abs(at.words.mid - at.ring.mid) <= 2, `at ${size.width} px the words' centre is ${at.words.mid}, the ring's ${at.ring.mid}`);
			assert(Math.abs(at.ring.mid - at.window) <= 2, `at ${size.width} px the ring is off the window's centre`);
		}
	});
}
