import axios from 'axios';
import { derived, writable, type Readable } from 'svelte/store';
import { createQuery } from '@tanstack/svelte-query';
import { apiClient } from './api';

// The account's devices as the pages read them: presence from the last
// activity, the uptime pages, one worker's details, readable names.

export type DeviceStatus = 'online' | 'recently' | 'offline';

export const UPTIME_PAGE_SIZE = 32;
const FRESH_MS = 10 * 60000;

/** "12/5/2025, 12:30:00 AM" is read as UTC; anything else as a date-time text. */
export function parseActivityTime(text: string | null | undefined): Date | null {
	if (!text) return null;
	const m = /(\d{1,2})\/(\d{1,2})\/(\d{4}),\s*(\d{1,2}):(\d{2}):(\d{2})\s*(AM|PM)/i.exec(text);
	if (m) {
		const hour = (Number(m[4]) % 12) + (m[7].toUpperCase() === 'PM' ? 12 : 0);
		return new Date(Date.UTC(Number(m[3]), Number(m[1]) - 1, Number(m[2]), hour, Number(m[5]), Number(m[6])));
	}
	const d = new Date(text);
	return Number.isNaN(d.getTime()) ? null : d;
}

export function presenceFromLastActivity(text: string | null | undefined, now: Date = new Date()): DeviceStatus {
	const at = parseActivityTime(text);
	if (!at) return 'offline';
	const ago = now.getTime() - at.getTime();
	if (ago < 5 * 60000) return 'online';
	if (ago < 30 * 60000) return 'recently';
	return 'offline';
}

export function thisDeviceStatus(state: string, lastActivity: string | null | undefined, now: Date = new Date()): DeviceStatus {
	if (state === 'connected' || state === 'standalone') return 'online';
	if (state === 'reconnecting') return 'recently';
	if (state === 'disconnected') return 'offline';
	return presenceFromLastActivity(lastActivity, now);
}

export const statusText = (s: string) => (s === 'online' ? 'active' : s === 'recently' ? 'recently active' : 'offline');

// ---- uptime pages ------------------------------------------------------------------

export interface UptimeWorker {
	worker_id: string;
	weekly_epoch_accumulator?: number;
	weekly_seconds_accumulator?: number;
	created_at?: string;
}
export interface UptimePage {
	workers: UptimeWorker[];
	total: number;
}
export interface UptimeState {
	isLoading: boolean;
	isRefreshing: boolean;
	error: string | null;
	page: UptimePage | null;
}

export const uptimeStore = writable<UptimeState>({ isLoading: false, isRefreshing: false, error: null, page: null });
const uptimeCache = new Map<number, { data: UptimePage; at: number }>();
let shown: UptimePage | null = null;

export async function loadUptimePage({ offset = 0, force = false }: { offset?: number; force?: boolean } = {}): Promise<UptimePage | null> {
	const cached = uptimeCache.get(offset);
	if (!force && cached && Date.now() - cached.at < FRESH_MS) {
		shown = cached.data;
		uptimeStore.update((s) => ({ ...s, page: cached.data, error: null }));
		return cached.data;
	}
	uptimeStore.update((s) => ({ ...s, isLoading: s.page === null, isRefreshing: s.page !== null, error: null }));
	try {
		const res = await apiClient.getInstance().get('/api/device/devicesUptime', { params: { limit: UPTIME_PAGE_SIZE, offset } });
		const data = res.data as UptimePage;
		uptimeCache.set(offset, { data, at: Date.now() });
		shown = data;
		uptimeStore.set({ isLoading: false, isRefreshing: false, error: null, page: data });
		return data;
	} catch (err) {
		const status = axios.isAxiosError(err) ? err.response?.status : undefined;
		const body = axios.isAxiosError(err) ? err.response?.data : undefined;
		const detail =
			body !== undefined && body !== '' ? (typeof body === 'string' ? body : JSON.stringify(body)) : err instanceof Error && err.message ? err.message : 'Unknown error';
		console.warn('[devicesUptime] load failed', status, detail);
		uptimeStore.set({ isLoading: false, isRefreshing: false, error: status !== undefined ? `${status}: ${detail}` : detail, page: shown });
		return null;
	}
}

// ---- worker details ---------------------------------------------------------------------

export interface WorkerDetails {
	success?: boolean;
	error?: string;
	dbWorkerData?: {
		created_at?: string;
		device_specs?: {
			graphicsInfo?: { graphicsCard?: string };
			userAgent?: string;
			core_count?: number;
			ram_amount?: number;
			vram_amount?: number;
		};
	};
	activityData?: { last_activity?: string; seconds?: number };
	hardwareSpec?: { cpu_threads?: number; ram?: number; gpu_vram?: number };
}

export async function fetchWorkerDetails(workerId: string): Promise<WorkerDetails> {
	const res = await apiClient.getInstance().get('/api/device/workerDetails', { params: { workerId } });
	return res.data as WorkerDetails;
}

export class WorkerDetailsError extends Error {
	constructor(
		message: string,
		readonly status?: number
	) {
		super(message);
	}
}

export async function workerDetailsQueryFn(workerId: string): Promise<WorkerDetails> {
	try {
		const data = await fetchWorkerDetails(workerId);
		if (data?.success !== true) throw new WorkerDetailsError(data?.error || 'Failed to load worker data');
		return data;
	} catch (err) {
		console.error('Error fetching worker details:', err);
		throw err;
	}
}

/** Retried unless the server refused for good (4xx other than 408 and 429); at most three retries. */
export function retryWorkerDetails(failures: number, err: unknown): boolean {
	const status = axios.isAxiosError(err) ? err.response?.status : err instanceof WorkerDetailsError ? err.status : undefined;
	if (status !== undefined && status >= 400 && status <= 499 && status !== 408 && status !== 429) return false;
	return failures < 3;
}

export const workerDetailsKey = (workerId: string) => ['workerDetails', workerId];

const detailsOptions = (workerId: string) => ({
	queryKey: workerDetailsKey(workerId),
	queryFn: () => workerDetailsQueryFn(workerId),
	retry: retryWorkerDetails,
	staleTime: 15 * 60000,
	gcTime: 30 * 60000
});

/** The cached details of one worker; a store of ids follows a page whose id changes. */
export function workerDetailsQuery(workerId: string | Readable<string>) {
	return createQuery<WorkerDetails, Error>(typeof workerId === 'string' ? detailsOptions(workerId) : derived(workerId, detailsOptions));
}

// ---- names and clipboard ------------------------------------------------------------------

function mulberry32(state: number): number {
	let a = (state + 0x6d2b79f5) | 0;
	let t = Math.imul(a ^ (a >>> 15), 1 | a);
	t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
	return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

const cap = (w: string) => w.charAt(0).toUpperCase() + w.slice(1);
const NUMBERS = Array.from({ length: 100 }, (_, i) => String(i + 1));

/** The word lists, loaded with the pages that name workers. */
export async function wordLists(): Promise<{ adjectives: string[]; names: string[] }> {
	const m = await import('unique-names-generator');
	return { adjectives: m.adjectives, names: m.names };
}

export function nameFromLists(workerId: string, lists: { adjectives: string[]; names: string[] }): string {
	let seed = 1;
	for (let i = 0; i < workerId.length; i++) seed += workerId.charCodeAt(i);
	const words: string[] = [];
	for (const list of [lists.adjectives, lists.names, NUMBERS]) {
		const r = mulberry32(seed);
		words.push(cap(list[Math.floor(r * list.length)]));
		seed = (r * 4294967296) | 0;
	}
	return words.join('-');
}

export async function readableWorkerName(workerId: string): Promise<string> {
	return nameFromLists(workerId, await wordLists());
}

export async function copyText(text: string): Promise<boolean> {
	try {
		await navigator.clipboard.writeText(text);
		return true;
	} catch {
		// the fallback below
	}
	let area: HTMLTextAreaElement | null = null;
	try {
		area = document.createElement('textarea');
		area.value = text;
		area.readOnly = true;
		area.style.position = 'fixed';
		area.style.opacity = '0';
		area.style.left = '-9999px';
		document.body.appendChild(area);
		area.select();
		return document.execCommand('copy');
	} catch {
		return false;
	} finally {
		area?.remove();
	}
}
