import { deviceProfile } from './sessionStore';

// The hardware rows of this device (label and value). The GPU name table arrives
// with the compute pages; until then the rows are what the profile says.

export interface SpecRow {
	label: string;
	value: string;
}

export async function deviceSpecRows(): Promise<SpecRow[]> {
	const profile = await deviceProfile();
	const hw = (profile?.hardware ?? {}) as { gpu_name?: unknown; ram_gb?: unknown; cores?: unknown };
	const rows: SpecRow[] = [];
	if (typeof hw.gpu_name === 'string' && hw.gpu_name !== '' && hw.gpu_name !== 'Unknown GPU') rows.push({ label: 'Graphics', value: hw.gpu_name });
	if (typeof hw.ram_gb === 'number') rows.push({ label: 'Memory', value: `${hw.ram_gb} GB` });
	if (typeof hw.cores === 'number') rows.push({ label: 'Cores', value: String(hw.cores) });
	return rows;
}
