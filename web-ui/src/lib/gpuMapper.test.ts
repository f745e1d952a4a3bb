import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { buildTable, fnv1a64 } from './gpu/buildTable.js';
import { getGpuDisplayName, gpuVendorOf } from './gpuMapper';
import { cpuShort, deviceSpecRows, memoryText, specWords } from './deviceSpec';

describe('FNV-1a 64', () => {
	it.each([
		['', 'cbf29ce484222325'],
		['a', 'af63dc4c8601ec8c'],
		['foobar', '85944171f73967e8']
	])('of %j is %s', (text, hash) => {
		expect(fnv1a64(text)).toBe(hash);
	});

	it('builds the shipped table from its list, every text to its short name', () => {
		const source = readFileSync(new URL('./gpu/renderers.tsv', import.meta.url), 'utf8');
		const t = buildTable(source);
		for (const line of source.split('\n').filter((l) => l.includes('\t') && !l.startsWith('#'))) {
			const [raw, short] = line.split('\t');
			expect(t.shortNames[t.hashIndex[fnv1a64(raw)][0]]).toBe(short.trim());
			expect(getGpuDisplayName(raw)).toBe(short.trim());
		}
	});
});

describe('display names by rule', () => {
	it.each([
		['ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 (0x2504) Direct3D11 vs_5_0 ps_5_0, D3D11)', 'RTX 3060'],
		['ANGLE (Intel, Intel(R) UHD Graphics 630 (0x3E92) Direct3D11 vs_5_0 ps_5_0, D3D11)', 'UHD 630'],
		['ANGLE (AMD, AMD Radeon(TM) Graphics (0x1638) Direct3D11 vs_5_0 ps_5_0, D3D11)', 'Radeon Graphics'],
		['Intel(R) Iris(R) Xe Graphics', 'Iris Xe'],
		['NVIDIA GeForce GTX 1650 with Max-Q Design', 'GTX 1650 Max-Q'],
		['AMD Radeon Vega 8 Graphics', 'RX Vega 8'],
		['NVIDIA GeForce GTX 1080/PCIe/SSE2', 'GTX 1080'],
		['Mali-G78 MP14', 'Mali-G78 MP14'],
		['ANGLE (Apple, ANGLE Metal Renderer: Apple M2 Pro, Unspecified Version)', 'M2 Pro'],
		['Apple GPU', 'Apple GPU'],
		['ABC123', 'Unknown GPU'],
		['unknown', 'Unknown GPU'],
		['N/A', 'Unknown GPU'],
		['', 'Unknown GPU'],
		['llvmpipe (LLVM 15.0.6, 256 bits)', 'Mesa llvmpipe (Software)'],
		// What Mesa on Linux reports.
		['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', 'UHD 620'],
		['AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)', 'RX 6600'],
		['AMD Radeon Graphics (radeonsi, renoir, LLVM 15.0.7, DRM 3.54, 6.5.0-25-generic)', 'Radeon Graphics'],
		['NVIDIA GeForce RTX 3070 Ti/PCIe/SSE2', 'RTX 3070 Ti'],
		['ANGLE (NVIDIA Corporation, NVIDIA GeForce GTX 1660 SUPER/PCIe/SSE2, OpenGL 4.5.0 NVIDIA 535.113.01)', 'GTX 1660 SUPER']
	])('%s gives %s', (raw, name) => {
		expect(getGpuDisplayName(raw)).toBe(name);
	});

	it.each([
		['GeForce RTX', 'NVIDIA'],
		['ATI FirePro', 'AMD'],
		['Adreno 740', 'Qualcomm'],
		['PowerVR Rogue GE8320', 'Imagination Technologies'],
		['Xclipse 940', 'Samsung'],
		['V3D 4.2', 'Broadcom'],
		['Maleoon 910', 'Huawei'],
		['Armada', null]
	])('the vendor of %s is %s', (text, vendor) => {
		expect(gpuVendorOf(text)).toBe(vendor);
	});
});

describe('spec rows', () => {
	it.each([
		[0.5, '512 MB'],
		[7.8, '8 GB'],
		[7.6, '7.6 GB'],
		[11.5, '11.5 GB'],
		[32, '32 GB']
	])('memory %s is %s', (gb, text) => {
		expect(memoryText(gb)).toBe(text);
	});

	it.each([
		['Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz', 'Core i7-9700K'],
		['12th Gen Intel(R) Core(TM) i5-12400F', 'Core i5-12400F'],
		['AMD Ryzen 9 5900X 12-Core Processor', 'Ryzen 9 5900X'],
		['AMD Ryzen 7 7840U w/ Radeon 780M Graphics', 'Ryzen 7 7840U'],
		['Apple M2 Pro', 'M2 Pro']
	])('processor %s is %s', (name, short) => {
		expect(cpuShort(name)).toBe(short);
	});

	it('lists GPU with its memory, CPU unless it repeats the GPU, and RAM', () => {
		const rows = deviceSpecRows({ vram_gb: 24, cpu: 'AMD Ryzen 9 5900X 12-Core Processor', ram_gb: 31.9 }, 'RTX 4090');
		expect(rows).toEqual([
			{ label: 'GPU', value: 'RTX 4090 · 24 GB' },
			{ label: 'CPU', value: 'Ryzen 9 5900X' },
			{ label: 'RAM', value: '32 GB' }
		]);
		expect(specWords(rows)).toBe('GPU RTX 4090, 24 GB; CPU Ryzen 9 5900X; RAM 32 GB');
		expect(deviceSpecRows({ cpu: 'Apple M2 Pro' }, 'M2 Pro')).toEqual([{ label: 'GPU', value: 'M2 Pro' }]);
		expect(deviceSpecRows({}, null)).toEqual([]);
		expect(specWords([])).toBe('');
	});
});
