// Builds the glyph rain's own font: subsets of two Debian fonts holding only
// the rain's characters, so no script falls back to empty boxes on a machine
// without CJK fonts. Run by the build (a Vite plug-in) and the tests.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SCRIPTS } from './glyphs.js';

const PYTHON = '/usr/bin/python3';
// Han and Katakana from Droid Sans Fallback; Latin, Arabic and Hebrew from DejaVu Sans.
export const SOURCES = [
	{ file: '/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf', package: 'fonts-droid-fallback', scripts: [1, 2] },
	{ file: '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', package: 'fonts-dejavu-core', scripts: [0, 3, 4] }
];

/** CSS unicode-range of a list of characters: one code point each. */
export function unicodeRange(chars) {
	return [...new Set(chars.map((c) => c.codePointAt(0)))]
		.sort((a, b) => a - b)
		.map((p) => 'U+' + p.toString(16).toUpperCase())
		.join(', ');
}

/** The subsets as WOFF bytes with the characters each covers. */
export function buildFaces() {
	const missing = SOURCES.filter((s) => !existsSync(s.file)).map((s) => s.package);
	if (missing.length) throw new Error(`the glyph rain's font is made from Debian fonts; install ${missing.join(' and ')} (scripts/setup does)`);
	const dir = mkdtempSync(join(tmpdir(), 'rain-font-'));
	try {
		return SOURCES.map((s, i) => {
			const chars = s.scripts.flatMap((k) => SCRIPTS[k]);
			const text = join(dir, `chars-${i}.txt`);
			const out = join(dir, `face-${i}.woff`);
			writeFileSync(text, chars.join(''));
			try {
				execFileSync(PYTHON, ['-m', 'fontTools.subset', s.file, `--text-file=${text}`, '--flavor=woff', '--no-hinting', '--layout-features=*', `--output-file=${out}`], { stdio: ['ignore', 'ignore', 'pipe'] });
			} catch (err) {
				const why = err?.stderr?.toString().trim().split('\n').pop() ?? String(err);
				throw new Error(`the glyph rain's font could not be made (python3-fonttools is needed): ${why}`);
			}
			return { chars, bytes: readFileSync(out) };
		});
	} finally {
		rmSync(dir, { recursive: true, force: true });
	}
}

/** The Vite plug-in that serves `virtual:rain-font`: the faces as data URLs. */
export function rainFont() {
	const id = 'virtual:rain-font';
	return {
		name: 'quelvo-rain-font',
		resolveId: (source) => (source === id ? `\0${id}` : null),
		load(resolved) {
			if (resolved !== `\0${id}`) return null;
			const faces = buildFaces().map((f) => ({
				url: `data:font/woff;base64,${f.bytes.toString('base64')}`,
				unicodeRange: unicodeRange(f.chars)
			}));
			return `export const faces = ${JSON.stringify(faces)};\n`;
		}
	};
}
