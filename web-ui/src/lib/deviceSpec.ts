// Labelled spec rows of a device and its memory and processor texts.

export interface SpecRow {
	label: 'GPU' | 'CPU' | 'RAM';
	value: string;
}

export interface HardwareFacts {
	gpu_name?: string | null;
	vram_gb?: number | null;
	cpu?: string | null;
	cores?: number | null;
	ram_gb?: number | null;
}

export function memoryText(gb: number): string {
	if (gb < 1) return `${Math.round(gb * 1024)} MB`;
	const whole = Math.round(gb);
	if (Math.abs(gb - whole) <= 0.35) return `${whole} GB`;
	return `${gb.toFixed(1)} GB`;
}

export function cpuShort(name: string): string {
	return name
		.replace(/\((?:R|TM)\)/gi, '')
		.replace(/[®™]/g, '')
		.replace(/\s*@\s*[\d.]+\s*GHz\s*/i, ' ')
		.replace(/\b\d+(?:st|nd|rd|th) Gen\b/i, '')
		.replace(/ w\/.*$/, '')
		.replace(/\s*\d+-Core Processor/i, '')
		.replace(/\b(?:CPU|Processor)\b/gi, '')
		.replace(/ - .*$/, '')
		.replace(/^\s*(?:Intel|AMD|Apple|Qualcomm)\s+/i, '')
		.replace(/\s+/g, ' ')
		.trim();
}

export function deviceSpecRows(hw: HardwareFacts, gpuName: string | null): SpecRow[] {
	const rows: SpecRow[] = [];
	if (gpuName) {
		const vram = typeof hw.vram_gb === 'number' && hw.vram_gb > 0 ? ` · ${memoryText(hw.vram_gb)}` : '';
		rows.push({ label: 'GPU', value: `${gpuName}${vram}` });
	}
	if (typeof hw.cpu === 'string') {
		const short = cpuShort(hw.cpu);
		if (short !== '' && short !== gpuName) rows.push({ label: 'CPU', value: short });
	}
	if (typeof hw.ram_gb === 'number' && hw.ram_gb > 0) rows.push({ label: 'RAM', value: memoryText(hw.ram_gb) });
	return rows;
}

export const specWords = (rows: SpecRow[]) => rows.map((r) => `${r.label} ${r.value.replace(' · ', ', ')}`).join('; ');
