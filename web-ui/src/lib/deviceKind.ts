// Device kinds, their labels and glyphs, and the turning globe of the
// connection status. Presence lives in devicesUptime; re-exported here.

export { presenceFromLastActivity, thisDeviceStatus, statusText, type DeviceStatus } from './devicesUptime';
export { connectionState } from './connectionState';

export type DeviceKind = 'phone' | 'desktop' | 'unknown';

export function detectDeviceKind(userAgent: string | null | undefined, renderer: string | null | undefined): DeviceKind {
	const ua = userAgent ?? '';
	if (/Android|iPhone|iPad|iPod/i.test(ua)) return 'phone';
	if (/Windows NT|Macintosh|CrOS|X11/.test(ua)) return 'desktop';
	const r = renderer ?? '';
	if (/Mali|Adreno|PowerVR|Immortalis|Xclipse|Maleoon/i.test(r)) return 'phone';
	if (/GeForce|NVIDIA|Quadro|Radeon|\bAMD\b|Intel|Apple M\d/i.test(r)) return 'desktop';
	return 'unknown';
}

export const kindLabel = (kind: string) => (kind === 'phone' ? 'Phone' : kind === 'desktop' ? 'Computer' : 'Device');

export const KIND_GLYPHS: Record<DeviceKind, string> = {
	phone: 'M8 2.5h8a1.5 1.5 0 0 1 1.5 1.5v16a1.5 1.5 0 0 1-1.5 1.5H8A1.5 1.5 0 0 1 6.5 20V4A1.5 1.5 0 0 1 8 2.5z M12 18h.01',
	desktop: 'M3.5 4h17a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-17a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1z M12 16v4 M8 20h8',
	unknown: 'M2.5 5h12a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1h-12a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1z M8.5 15v3 M5.5 18h6 M18 8h3.5a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H18a1 1 0 0 1-1-1V9a1 1 0 0 1 1-1z'
};

const fmt = (n: number) => {
	const t = (Math.round(n * 10) / 10).toFixed(1);
	return t.endsWith('.0') ? t.slice(0, -2) : t;
};

/** 24 frames of a turning wireframe globe side by side, as one path. */
export function globeSprite(): { path: string; frames: number } {
	const frames = 24;
	const tilt = (20 * Math.PI) / 180;
	const turn = (18 * Math.PI) / 180;
	const parts: string[] = [];
	for (let i = 0; i < frames; i++) {
		const cx = 12 + 24 * i;
		const cy = 12;
		const r = 9;
		parts.push(`M${fmt(cx - r)} ${fmt(cy)}A${r} ${r} 0 0 1 ${fmt(cx + r)} ${fmt(cy)}A${r} ${r} 0 0 1 ${fmt(cx - r)} ${fmt(cy)}`);
		const project = (lat: number, lon: number) => {
			const x0 = Math.cos(lat) * Math.sin(lon);
			const y0 = Math.sin(lat);
			const z0 = Math.cos(lat) * Math.cos(lon);
			const y1 = y0 * Math.cos(tilt) - z0 * Math.sin(tilt);
			const z1 = y0 * Math.sin(tilt) + z0 * Math.cos(tilt);
			const x2 = x0 * Math.cos(turn) - y1 * Math.sin(turn);
			const y2 = x0 * Math.sin(turn) + y1 * Math.cos(turn);
			return { x: cx + r * x2, y: cy - r * y2, z: z1 };
		};
		const line = (pts: Array<{ x: number; y: number; z: number }>) => {
			let pen = false;
			let d = '';
			for (let k = 0; k < pts.length; k++) {
				const p = pts[k];
				const prev = pts[k - 1];
				if (p.z > 0) {
					if (!pen) {
						const start = prev && prev.z <= 0 ? cross(prev, p) : p;
						d += `M${fmt(start.x)} ${fmt(start.y)}`;
						if (start !== p) d += `L${fmt(p.x)} ${fmt(p.y)}`;
						pen = true;
					} else d += `L${fmt(p.x)} ${fmt(p.y)}`;
				} else if (pen) {
					const end = cross(prev, p);
					d += `L${fmt(end.x)} ${fmt(end.y)}`;
					pen = false;
				}
			}
			return d;
		};
		const cross = (a: { x: number; y: number; z: number }, b: { x: number; y: number; z: number }) => {
			const t = a.z / (a.z - b.z);
			return { x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t, z: 0 };
		};
		const rad = (d: number) => (d * Math.PI) / 180;
		for (const lat of [0, 45]) {
			const pts = [];
			for (let lon = 0; lon <= 360; lon += 12) pts.push(project(rad(lat), rad(lon)));
			parts.push(line(pts));
		}
		const spin = (i / frames) * 90;
		for (let m = 0; m < 4; m++) {
			const pts = [];
			for (let lat = -90; lat <= 90; lat += 12) pts.push(project(rad(lat), rad(m * 90 + spin)));
			parts.push(line(pts));
		}
	}
	return { path: parts.join(''), frames };
}
