import { hashIndex, shortNames } from 'virtual:gpu-table';
import { fnv1a64 } from './gpu/fnv.js';

// The short display name of a graphics adapter: a table of known renderer
// texts first, then rules that strip makers, drivers and API details.

export const UNKNOWN_GPU = 'Unknown GPU';
export { fnv1a64 };

const UNKNOWN_WORDS = /^(?:(?:unknown|undefined|null|n\/a)\s*)+$/i;
const MAKER_PREFIX = /^(?:Google Inc\. \([^)]*\)|Samsung Electronics Co\., Ltd\.|Apple Inc\.|NVIDIA Corporation|ATI Technologies Inc\.|Intel Inc\.|Imagination Technologies|Mesa\/X\.org)\s+/;

export function gpuVendorOf(text: string): string | null {
	if (/NVIDIA|GeForce|Quadro|Tegra/i.test(text)) return 'NVIDIA';
	if (/\bAMD\b|\bATI\b|Radeon/i.test(text)) return 'AMD';
	if (/Intel/i.test(text)) return 'Intel';
	if (/Apple/i.test(text)) return 'Apple';
	if (/\bARM\b|Mali|Immortalis/i.test(text)) return 'ARM';
	if (/Qualcomm|Adreno/i.test(text)) return 'Qualcomm';
	if (/PowerVR|Imagination/i.test(text)) return 'Imagination Technologies';
	if (/Samsung|Xclipse/i.test(text)) return 'Samsung';
	if (/Broadcom|VideoCore|\bV3D\b/i.test(text)) return 'Broadcom';
	if (/Maleoon/i.test(text)) return 'Huawei';
	return null;
}

/** The renderer text without maker, driver and API wrapping; null when nothing is left to name. */
export function normalizeRenderer(raw: string): string | null {
	let s = raw.replace(/\s*#\w+/g, '').replace(/, or similar$/, '').trim().replace(MAKER_PREFIX, '');
	if (s === '' || UNKNOWN_WORDS.test(s)) return UNKNOWN_GPU;
	if (/SwiftShader/i.test(s)) return 'SwiftShader (Software Renderer)';
	if (/Microsoft Basic Render/i.test(s)) return 'Microsoft Basic Renderer';
	if (/llvmpipe/i.test(s)) return 'Mesa llvmpipe (Software)';
	const layered = s.startsWith('ANGLE (');
	if (layered) {
		s = s
			.replace(/ on Vulkan [\d.]+/, '')
			.replace(/^ANGLE \(/, '')
			.replace(/\)$/, '')
			.replace(/, Vulkan [\d.]+ \((.*)\), [^,()]+$/, ', $1');
	}
	s = s.replace(/(?: Direct3D|, D3D|,? OpenGL|, Unspecified Version|, Metal|, Vulkan).*$/, '');
	let layerVendor: string | null = null;
	if (layered) {
		const m = /^([^,()]+), /.exec(s);
		if (m) {
			layerVendor = m[1];
			s = s.slice(m[0].length);
		}
		s = s.replace(/^ANGLE Metal Renderer: /, '');
		const wrapped = /^\((.*)\)$/.exec(s);
		if (wrapped) s = wrapped[1];
	}
	s = s
		.replace(/\s*\((?:R|TM)\)/gi, '')
		.replace(/[®™]/g, '')
		.replace(/Radeon TM/, 'Radeon')
		.replace(/\s*\(0x[0-9a-f]+\)/gi, '')
		.replace(/\s*\([^)]*(?:LLVM|radeonsi|ACO|WDDM|Microsoft)[^)]*\)/g, '')
		.replace(/\s*\([A-Z0-9 -]+\)$/, '')
		.replace(/\/PCIe\/SSE2$/, '')
		.replace(/^(?:ASUS|MSI|Gigabyte|Sapphire|XFX|PowerColor|EVGA|ZOTAC|Palit|Gainward|PNY|ATI)\s+(?=Radeon|GeForce)/i, '')
		.replace(/ series(?=$| graphics$)/i, '')
		.replace(/RX(?=\d)/g, 'RX ')
		.replace(/(\d+)\/\d+/, '$1')
		.replace(/\b(\w+) \1\b/gi, '$1')
		.replace(/(Radeon\b.*\b\d+\w*) Graphics$/, '$1')
		.replace(/^(\S+\s+\S+.*) GPU$/, '$1');
	if (/^V3D/.test(s)) s = 'VideoCore';
	if (/^Intel Iris(?: Pro)?$/.test(s)) s += ' Graphics';
	s = s.replace(/\s+/g, ' ').trim();
	if (s === '' || UNKNOWN_WORDS.test(s)) return UNKNOWN_GPU;
	const vendor = gpuVendorOf(s) ?? (layerVendor ? gpuVendorOf(layerVendor) : null);
	if (!layered && !vendor) return null;
	if (!vendor || vendor === 'Imagination Technologies') return s;
	const at = s.toLowerCase().indexOf(vendor.toLowerCase());
	if (at > 0) s = s.slice(at);
	return s.toLowerCase().startsWith(vendor.toLowerCase()) ? s : `${vendor} ${s}`;
}

export function shortGpuName(text: string): string {
	const input = text.trim();
	let s = input;
	const vendor = gpuVendorOf(s);
	if (!/^apple gpu$/i.test(s)) s = s.replace(/^(?:NVIDIA|Intel|AMD|Apple|Qualcomm|ARM|Samsung|Broadcom|Huawei) /i, '');
	if (vendor === 'NVIDIA') {
		s = s
			.replace(/^GeForce /, '')
			.replace(' with Max-Q Design', ' Max-Q')
			.replace(' Ada Generation', ' Ada')
			.replace(/ Super\b/, ' SUPER')
			.replace(/\s*\(\d+-bit\)/, '');
	} else if (vendor === 'AMD') {
		s = s
			.replace(/^RADEON/, 'Radeon')
			.replace(/Vega(?=\d)/, 'Vega ')
			.replace(/Radeon (?=RX)/, '')
			.replace(/^(?:Radeon )?(?:RX )?Vega (\d+)(?: Mobile)?(?: Graphics)?$/, 'RX Vega $1')
			.replace(/Radeon (R\d)E?\b(?: Graphics)?/, '$1 Graphics');
		if (/^(?:RX|Radeon) .* Graphics$/.test(s) && !/^(?:RX|Radeon) (?:Pro )?Graphics$/.test(s)) s = s.replace(/ Graphics$/, '');
		s = s.replace(/ GHz Edition$/, '').replace(/ Graphics Adapter$/, '');
	} else if (vendor === 'Intel') {
		s = s.replace(/\s+Chipset(?: Family)?$/, '');
		const only = /^(?:(UHD|HD|Iris|Arc) )?Graphics(?: Family)?$/.exec(s);
		if (only) s = only[1] ? `${only[1]} Graphics` : input;
		else {
			s = s.replace(' Graphics', '');
			if (s === 'Xe') s = 'Iris Xe';
		}
	} else if (vendor === 'ARM') {
		s = s.replace('-Immortalis', ' Immortalis');
	} else if (vendor === 'Imagination Technologies') {
		s = s.replace(/^PowerVR (?:Rogue|B-Series) /, 'PowerVR ');
	}
	s = s.replace(/\s+/g, ' ').trim();
	return s === '' ? input : s;
}

export function getGpuDisplayName(raw: string | null | undefined): string {
	if (typeof raw !== 'string') return UNKNOWN_GPU;
	const hit = hashIndex[fnv1a64(raw)];
	if (hit && shortNames[hit[0]] !== undefined) return shortNames[hit[0]].trim();
	const normal = normalizeRenderer(raw);
	return normal === null ? UNKNOWN_GPU : shortGpuName(normal);
}
