import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { buildFaces, unicodeRange } from './buildFont.js';
import { SCRIPTS } from './glyphs.js';

// The code points a WOFF file maps, as the font tools read them.
function mapped(bytes: Buffer): Set<number> {
	const dir = mkdtempSync(join(tmpdir(), 'rain-test-'));
	try {
		const file = join(dir, 'face.woff');
		writeFileSync(file, bytes);
		const out = execFileSync('/usr/bin/python3', ['-c', 'import sys; from fontTools.ttLib import TTFont; print(" ".join(map(str, TTFont(sys.argv[1]).getBestCmap())))', file], {
			encoding: 'utf8'
		});
		return new Set(out.trim().split(' ').map(Number));
	} finally {
		rmSync(dir, { recursive: true, force: true });
	}
}

describe('the glyph rain font', () => {
	const faces = buildFaces();

	it('maps every character of the five scripts in the face that claims it', () => {
		const claimed = faces.flatMap((f) => f.chars);
		expect(new Set(claimed)).toEqual(new Set(SCRIPTS.flat()));
		for (const f of faces) {
			const have = mapped(f.bytes);
			expect(f.chars.filter((c) => !have.has(c.codePointAt(0)!))).toEqual([]);
		}
	});

	it('stays small: only the rain characters are kept', () => {
		for (const f of faces) expect(f.bytes.length).toBeLessThan(64 * 1024);
	});

	it('writes one unicode-range entry per code point, sorted, without repeats', () => {
		expect(unicodeRange(['B', 'A', 'B', 'ア'])).toBe('U+41, U+42, U+30A2');
	});
});
