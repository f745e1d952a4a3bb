import { detectDeviceKind, type DeviceKind } from './deviceKind';
import { presenceFromLastActivity, thisDeviceStatus, type DeviceStatus, type WorkerDetails, type UptimePage } from './devicesUptime';
import { uptimePercent } from './reveal';

// The Devices list: entries from the account's workers, the merge with each
// worker's details, the order of rows and of stakers, and the texts around.

export interface DeviceEntry {
	workerId: string;
	stakeIndex: number;
	graphicsCard: string | null;
	lastActivity: string | null;
	onlineFlag: boolean;
	isCurrentDevice: boolean;
	kind: DeviceKind;
}

const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

export function entryOf(record: Record<string, unknown>, thisWorker: string | null): DeviceEntry {
	const graphicsCard = text(record.graphics_card) ?? text(record.gpu_name);
	return {
		workerId: String(record.worker_id ?? ''),
		stakeIndex: typeof record.stake_index === 'number' ? record.stake_index : Number.MAX_SAFE_INTEGER,
		graphicsCard,
		lastActivity: text(record.last_activity_at) ?? text(record.last_activity),
		onlineFlag: record.is_online === true,
		isCurrentDevice: thisWorker !== null && record.worker_id === thisWorker,
		kind: detectDeviceKind(null, graphicsCard)
	};
}

/** Entries sorted by stake index (stable), and the order of their ids. */
export function entriesOf(answer: unknown, thisWorker: string | null): { entries: DeviceEntry[]; order: string[]; absent: boolean } {
	const records = Array.isArray(answer) ? (answer as Record<string, unknown>[]) : [];
	const entries = records.map((r) => entryOf(r, thisWorker)).sort((a, b) => a.stakeIndex - b.stakeIndex);
	const absent = records.length > 0 && thisWorker !== null && !records.some((r) => r.worker_id === thisWorker);
	return { entries, order: entries.map((e) => e.workerId), absent };
}

export interface Extras {
	graphicsCard: string | null;
	lastActivity: string | null;
	kind: DeviceKind;
}

export function extrasOf(details: WorkerDetails | null, displayName: (raw: string) => string): Extras {
	if (!details || details.success !== true) return { graphicsCard: null, lastActivity: null, kind: 'unknown' };
	const specs = details.dbWorkerData?.device_specs;
	const raw = text(specs?.graphicsInfo?.graphicsCard);
	const name = raw ? displayName(raw) : null;
	return {
		graphicsCard: name && name !== 'Unknown GPU' ? name : null,
		lastActivity: text(details.activityData?.last_activity),
		kind: detectDeviceKind(text(specs?.userAgent), raw)
	};
}

export function mergeExtras(e: DeviceEntry, x: Extras): DeviceEntry {
	return {
		...e,
		graphicsCard: x.graphicsCard ?? e.graphicsCard,
		lastActivity: x.lastActivity ?? e.lastActivity,
		onlineFlag: x.lastActivity ? false : e.onlineFlag,
		kind: x.kind !== 'unknown' ? x.kind : e.kind
	};
}

export const keepShown = (entries: DeviceEntry[]) => entries.filter((e) => e.graphicsCard !== null);

export function rowStatus(e: DeviceEntry, connection: string, now: Date): DeviceStatus {
	if (e.isCurrentDevice) return thisDeviceStatus(connection, e.lastActivity, now);
	if (e.onlineFlag) return 'online';
	return presenceFromLastActivity(e.lastActivity, now);
}

export function uptimeMap(page: UptimePage | null, now: Date): Map<string, number | null> {
	const m = new Map<string, number | null>();
	for (const w of page?.workers ?? []) {
		m.set(w.worker_id, uptimePercent({ weeklyEpochAccumulator: w.weekly_epoch_accumulator, weeklySecondsAccumulator: w.weekly_seconds_accumulator, now }));
	}
	return m;
}

const RANK: Record<DeviceStatus, number> = { online: 0, recently: 1, offline: 2 };

export interface Row extends DeviceEntry {
	status: DeviceStatus;
	uptime: number | null | undefined;
}

export function orderRows(entries: DeviceEntry[], statusOf: (e: DeviceEntry) => DeviceStatus, uptime: Map<string, number | null>, poolWorkerId: string | null): Row[] {
	let rows: Row[] = entries.map((e) => ({ ...e, status: statusOf(e), uptime: uptime.has(e.workerId) ? uptime.get(e.workerId) : undefined }));
	rows.sort((a, b) => {
		if (RANK[a.status] !== RANK[b.status]) return RANK[a.status] - RANK[b.status];
		const fa = typeof a.uptime === 'number';
		const fb = typeof b.uptime === 'number';
		if (fa !== fb) return fa ? -1 : 1;
		if (fa && fb && a.uptime !== b.uptime) return (b.uptime as number) - (a.uptime as number);
		return a.stakeIndex - b.stakeIndex;
	});
	if (poolWorkerId) rows = rows.filter((r) => r.workerId === poolWorkerId);
	return rows;
}

// ---- staker order (deviceOrder) -------------------------------------------------------

/** The new order with `chosen` first, or null when nothing changes. */
export function promoteToStaker(order: unknown[], chosen: string): string[] | null {
	const clean: string[] = [];
	for (const id of order) if (typeof id === 'string' && id !== '' && !clean.includes(id)) clean.push(id);
	const at = clean.indexOf(chosen);
	if (at <= 0) return null;
	return [chosen, ...clean.filter((id) => id !== chosen)];
}

/** Each id's first position in the order. */
export function stakeIndexRanks(order: string[]): Map<string, number> {
	const m = new Map<string, number>();
	order.forEach((id, i) => {
		if (!m.has(id)) m.set(id, i);
	});
	return m;
}

export function callErrorText(err: unknown): string {
	const e = err as { response?: { data?: Record<string, unknown> }; body?: Record<string, unknown>; message?: unknown } | null;
	const pick = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);
	const body = e?.response?.data;
	const attached = e?.body;
	return (
		pick(body?.message) ?? pick(body?.error) ?? pick(attached?.message) ?? pick(attached?.error) ?? pick(e?.message) ?? 'the server did not say why'
	);
}

// ---- skeleton hint ------------------------------------------------------------------------

export function readSkeletonHint(raw: string | null): { rows: number; firstInactive: number } {
	try {
		const v = JSON.parse(raw ?? '');
		const rows = Math.min(6, Math.max(1, Math.round(Number(v.rows))));
		if (!Number.isFinite(rows)) throw new Error('rows');
		const first = Number.isInteger(v.firstInactive) ? v.firstInactive : -1;
		return { rows, firstInactive: first };
	} catch {
		return { rows: 2, firstInactive: -1 };
	}
}

export const shortId = (id: string) => id.split('-')[0];

export function pagingRange(offset: number, total: number): string {
	const first = total === 0 ? 0 : offset + 1;
	return `${first}–${Math.min(offset + 32, total)} of ${total}`;
}

// ---- worker activity texts -------------------------------------------------------------------

const DATE = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' });

export function seenText(moment: Date | null, now: Date, thisConnected: boolean): string | null {
	if (thisConnected) return 'Just now';
	if (!moment) return null;
	const m = Math.floor((now.getTime() - moment.getTime()) / 60000);
	if (m < 1) return 'Just now';
	if (m < 60) return `${m}m ago`;
	const h = Math.floor(m / 60);
	if (h < 24) return `${h}h ago`;
	const d = Math.floor(h / 24);
	if (d < 7) return `${d}d ago`;
	return DATE.format(moment);
}

export function runtimeText(seconds: number | null | undefined): string | null {
	if (!seconds) return null;
	const h = Math.floor(seconds / 3600);
	const m = Math.floor((seconds % 3600) / 60);
	return h === 0 ? `${m}m` : `${h}h ${m}m`;
}

export function vramText(bytes: number | null | undefined): string | null {
	if (!bytes || bytes < 1048576) return null;
	if (bytes >= 1073741824) {
		const gib = bytes / 1073741824;
		return `${gib < 10 ? gib.toFixed(1) : Math.round(gib)} GB`;
	}
	return `${Math.round(bytes / 1048576)} MB`;
}

export function hardwareLine(cores: number | null, memory: number | null): { value: string; label: string } | null {
	if (cores === null && memory === null) return null;
	const parts = [cores !== null ? `${cores} C` : null, memory !== null ? `${memory} GB` : null].filter(Boolean);
	const label = [cores !== null ? `${cores} cores` : null, memory !== null ? `${memory} GB memory` : null].filter(Boolean).join(', ');
	return { value: parts.join(' · '), label };
}
