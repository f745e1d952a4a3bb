// Builds the GPU name table from renderers.tsv: FNV-1a 64 of each raw text
// to the index of its short name. Run by the build (a Vite plug-in) and the tests.

import { readFileSync } from 'node:fs';
import { fnv1a64 } from './fnv.js';

export { fnv1a64 };

/** @param {string} source */
export function buildTable(source) {
	/** @type {string[]} */
	const shortNames = [];
	/** @type {Record<string, [number]>} */
	const hashIndex = {};
	for (const line of source.split('\n')) {
		if (line.trim() === '' || line.startsWith('#')) continue;
		const tab = line.indexOf('\t');
		if (tab < 0) throw new Error(`renderers.tsv: no tab in ${JSON.stringify(line)}`);
		const raw = line.slice(0, tab);
		const short = line.slice(tab + 1).trim();
		let i = shortNames.indexOf(short);
		if (i < 0) i = shortNames.push(short) - 1;
		hashIndex[fnv1a64(raw)] = [i];
	}
	return { hashIndex, shortNames };
}

/** The Vite plug-in that serves `virtual:gpu-table`. */
export function gpuTable(file) {
	const id = 'virtual:gpu-table';
	return {
		name: 'quelvo-gpu-table',
		resolveId: (source) => (source === id ? `\0${id}` : null),
		load(resolved) {
			if (resolved !== `\0${id}`) return null;
			this.addWatchFile(file);
			const t = buildTable(readFileSync(file, 'utf8'));
			return `export const hashIndex = ${JSON.stringify(t.hashIndex)};\nexport const shortNames = ${JSON.stringify(t.shortNames)};\n`;
		}
	};
}
