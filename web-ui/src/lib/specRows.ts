import { deviceProfile } from './sessionStore';
import type { HardwareFacts, SpecRow } from './deviceSpec';

// This device's hardware rows for the status bar. The name table and the
// rules come in on demand, after the app layout has mounted.

export type { SpecRow };

export async function deviceSpecRows(): Promise<SpecRow[]> {
	const [profile, gpu, spec] = await Promise.all([deviceProfile(), import('./gpuMapper'), import('./deviceSpec')]);
	const hw = (profile?.hardware ?? {}) as HardwareFacts;
	const name = typeof hw.gpu_name === 'string' ? gpu.getGpuDisplayName(hw.gpu_name).trim() : '';
	return spec.deviceSpecRows(hw, name === '' || name === gpu.UNKNOWN_GPU ? null : name);
}
