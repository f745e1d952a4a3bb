import { writable, get } from 'svelte/store';
import { authManagerClient } from './authClients';
import { errorText, invoke } from './bridge';
import { commandQueue } from './commandQueue';
import { stopComputeLifecyclePoll } from './computeLifecycle';
import { clearDeviceRegisterCache } from './deviceRegister';
import { clearEpochProgress, resetTimerState, stopActivityMonitorSync, stopTimer, stopSync } from './computeMachine';
import { forgetTasksPush } from './taskCues';
import { stopRuntimeOwnershipPoll } from './runtimeOwnership';
import { settingsStore } from './settingsStore';
import { baseUrls } from './settings';
import { toasts } from './toasts';

// The person's session as the interface keeps it: the settings-store mirror,
// the credential-store copy of the refresh tokens, and the local sign-out.

export const ACCESS_TOKEN_KEY = 'compute.accessToken';
export const REFRESH_TOKEN_KEY = 'compute.refreshToken';
export const EXPIRES_AT_KEY = 'compute.expiresAt';
export const USER_KEY_KEY = 'compute.userKey';
export const DEVICE_ID_KEY = 'compute.deviceId';
export const ENTITY_TOKEN_KEY = 'compute.entityToken';
export const ENTITY_REFRESH_KEY = 'compute.entityRefreshToken';
export const LEGACY_NODE_MANAGER_WS_URL = baseUrls.nodeManager;
const LEGACY_WALLET_KEY = 'compute.walletAddress';

/** Keys whose value survives a lost settings store through the credential store. */
const MIRRORED = new Set([REFRESH_TOKEN_KEY, ENTITY_REFRESH_KEY]);

export interface UserData {
	userAccount: string;
	idToken: string;
}

export const userData = writable<UserData | null>(null);
export const appStore = writable<Record<string, unknown>>({});

async function refreshAppStore(): Promise<void> {
	const entries = await settingsStore.entries();
	appStore.set(Object.fromEntries(entries));
}

export async function initializeStore(): Promise<void> {
	try {
		const wallet = await settingsStore.get<string>(LEGACY_WALLET_KEY);
		if (wallet !== undefined && wallet !== null && wallet !== '') {
			const current = await settingsStore.get(USER_KEY_KEY);
			if (current === undefined || current === null || current === '') await settingsStore.set(USER_KEY_KEY, wallet);
			await settingsStore.delete(LEGACY_WALLET_KEY);
			await settingsStore.save();
		}
	} catch (err) {
		console.warn('[sessionStore] legacy storage migration failed:', err);
	}
	await refreshAppStore();
}

const absent = (v: unknown) => v === undefined || v === null;

export async function getItem<T = unknown>(key: string): Promise<T | undefined> {
	const value = await settingsStore.get<T>(key);
	if (!absent(value) || !MIRRORED.has(key)) return absent(value) ? undefined : value;
	try {
		const secret = await invoke<string | null>('secrets_get', { key });
		if (typeof secret === 'string' && secret !== '') {
			await settingsStore.set(key, secret);
			await refreshAppStore();
			console.info(`[sessionStore] hydrated '${key}' from keychain (post-reinstall)`);
			return secret as T;
		}
	} catch (err) {
		console.warn(`[sessionStore] secrets_get('${key}') failed:`, err);
	}
	return undefined;
}

export async function setItem(key: string, value: unknown): Promise<void> {
	await setItems([[key, value]]);
}

/**
 * Writes keys that belong together (a token pair) in one save: a full disk
 * or a kill leaves all of them or none, never a new access token beside a
 * spent refresh token.
 */
export async function setItems(entries: [string, unknown][]): Promise<void> {
	if (entries.length === 1) await settingsStore.set(entries[0][0], entries[0][1]);
	else await settingsStore.setMany(entries);
	await refreshAppStore();
	for (const [key, value] of entries) {
		if (!MIRRORED.has(key) || typeof value !== 'string') continue;
		try {
			await invoke('secrets_set', { key, value });
		} catch (err) {
			console.warn(`[sessionStore] secrets_set('${key}') failed:`, err);
		}
	}
}

export async function removeItem(key: string): Promise<void> {
	await settingsStore.delete(key);
	await refreshAppStore();
	if (MIRRORED.has(key)) {
		try {
			await invoke('secrets_delete', { key });
		} catch (err) {
			console.warn(`[sessionStore] secrets_delete('${key}') failed:`, err);
		}
	}
}

export function setSessionData(data: UserData | null): void {
	userData.set(data);
}

/** The `worker_id` claim of a bearer, when it is a JWT that carries one. */
export function workerIdFromBearer(bearer: string | null | undefined): string | undefined {
	if (!bearer) return undefined;
	const parts = bearer.split('.');
	if (parts.length !== 3) return undefined;
	try {
		let b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
		while (b64.length % 4 !== 0) b64 += '=';
		const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
		const claims: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
		const id = claims && typeof claims === 'object' ? (claims as { worker_id?: unknown }).worker_id : undefined;
		return typeof id === 'string' && id !== '' ? id : undefined;
	} catch {
		return undefined;
	}
}

export function getWorkerIdFromStore(): string | undefined {
	return workerIdFromBearer(get(userData)?.idToken);
}

// ---- device profile -------------------------------------------------------

export interface DeviceProfile {
	platformV1?: Record<string, unknown>;
	[field: string]: unknown;
}

let profile: Promise<DeviceProfile> | null = null;

/** Fetched once and shared; a failed fetch is forgotten. */
export function deviceProfile(): Promise<DeviceProfile> {
	if (!profile) {
		profile = commandQueue.enqueue<DeviceProfile>('device_profile_collect', {});
		profile.catch(() => {
			profile = null;
		});
	}
	return profile;
}

// ---- bundle session -------------------------------------------------------

export interface BundleSessionFields {
	workerId: string | undefined;
	accessToken: string;
	backendUrl: string;
	activityMonitorUrl: string;
}

/** Hands the bundle session to the desktop application; never fails. */
export async function pushBundleSession(fields: BundleSessionFields): Promise<void> {
	let platform: unknown;
	try {
		const p = await deviceProfile();
		if (!p?.platformV1) throw new Error('device profile has no platformV1');
		platform = p.platformV1;
	} catch (err) {
		console.warn('[platform] device profile unavailable; declaring unknown:', err);
		platform = { os: 'unknown', os_version: 0, device_type: 'unknown', app_version: 'unknown' };
	}
	const blob = {
		platform,
		legacyNodeManagerWsUrl: LEGACY_NODE_MANAGER_WS_URL,
		benchmarkServiceUrl: baseUrls.benchmark,
		workerId: fields.workerId,
		accessToken: fields.accessToken,
		backendUrl: fields.backendUrl,
		activityMonitorUrl: fields.activityMonitorUrl
	};
	try {
		await commandQueue.enqueue('bundle_session_set', { sessionJson: JSON.stringify(blob) });
	} catch (err) {
		const text = err instanceof Error ? err.message : String(err);
		if (text.includes('tombstoned worker')) {
			console.warn(
				`[sessionStore] bundle_session_set REFUSED by the host — this device was removed from that worker; the bundle keeps its current session. ${text}`
			);
		} else {
			console.warn('[sessionStore] bundle_session_set failed:', err);
		}
	}
}

/** Records this device's worker id, exchanges the entity token and pushes the bundle session. */
export async function setWorkerIdInStore(workerId: string): Promise<void> {
	const session = get(userData);
	if (!session?.userAccount) {
		console.info('[setWorkerIdInStore] no user key (logged out mid-flow) — skipping persist');
		return;
	}
	const id = workerIdFromBearer(session.idToken) ?? workerId;
	const workerEntry: [string, unknown] = [`compute.workerId-${session.userAccount}`, id];
	if (!session.idToken) {
		await settingsStore.set(...workerEntry);
		await refreshAppStore();
		return;
	}
	let bundleBearer = session.idToken;
	let pair: { token: string; refresh_token: string } | undefined;
	try {
		pair = await authManagerClient.generate(session.idToken, session.userAccount, id);
	} catch (err) {
		console.warn('[setWorkerIdInStore] auth-manager token exchange failed; falling back to raw SSO token:', err);
	}
	// The worker id and the entity pair made for it land in one save, or none of them.
	try {
		await settingsStore.setMany(
			pair
				? [workerEntry, [ENTITY_TOKEN_KEY, pair.token], [ENTITY_REFRESH_KEY, pair.refresh_token]]
				: [workerEntry]
		);
		await refreshAppStore();
		if (pair) {
			console.info(`[setWorkerIdInStore] entity_token exchanged (worker_id=${id})`);
			bundleBearer = pair.token;
		}
	} catch (err) {
		console.warn('[setWorkerIdInStore] saving the worker id failed; falling back to raw SSO token:', err);
	}
	await pushBundleSession({
		workerId: id,
		accessToken: bundleBearer,
		backendUrl: baseUrls.api,
		activityMonitorUrl: baseUrls.activityMonitor
	});
}

// ---- sign-out -------------------------------------------------------------

export type DisconnectReason = 'sign-out' | 'repair';

async function step(label: string, run: () => unknown): Promise<void> {
	try {
		await run();
	} catch (err) {
		console.warn(label, err);
	}
}

/** A sign-out whose saved session could not be removed: it is read again at the next start. */
export class LogoutIncomplete extends Error {
	constructor(
		readonly left: string[],
		readonly failure: unknown
	) {
		super(
			`The log-out could not finish: ${errorText(failure)} Still saved on this device: ${left.length > 0 ? left.join(', ') : 'the session keys'}.`
		);
		this.name = 'LogoutIncomplete';
	}
}

/**
 * Says so when a sign-out left the session saved (it is read again at the
 * next start), in a toast that stays until dismissed; once, however many
 * sign-outs met it. Answers whether it was such a sign-out.
 */
export function sayLogoutIncomplete(err: unknown): boolean {
	if (!(err instanceof LogoutIncomplete)) return false;
	if (!get(toasts).some((t) => t.message === err.message && t.type === 'error')) toasts.show(err.message, 'error', 0);
	return true;
}

/**
 * The local sign-out: clears every user-bound surface, one guarded step at a
 * time. The saved session goes in one save; when that fails (a full disk) it
 * is left whole, the credential-store copies with it, the other steps still
 * run, and the sign-out ends in a LogoutIncomplete naming what is left.
 */
export async function disconnect(reason: DisconnectReason = 'sign-out'): Promise<void> {
	forgetTasksPush().catch((err) => console.warn('[disconnect] forgetting the push token failed:', err));
	await step('[disconnect] clearDeviceRegisterCache failed:', () => clearDeviceRegisterCache());
	let incomplete: LogoutIncomplete | null = null;
	let sessionKeys: string[] = [];
	try {
		sessionKeys = (await settingsStore.keys()).filter((key) => key.startsWith('compute.'));
		if (sessionKeys.length > 0) await settingsStore.deleteMany(sessionKeys);
	} catch (err) {
		console.warn('[disconnect] clearing the settings store failed:', err);
		incomplete = new LogoutIncomplete(sessionKeys, err);
	}
	await step('[disconnect] clearing the settings store failed:', refreshAppStore);
	if (!incomplete) {
		for (const key of [REFRESH_TOKEN_KEY, ENTITY_REFRESH_KEY]) {
			await step(`[disconnect] secrets_delete('${key}') failed:`, () => invoke('secrets_delete', { key }));
		}
	}
	await step('[disconnect] auth_refresh_clear failed:', () => commandQueue.enqueue('auth_refresh_clear', {}));
	if (reason !== 'repair') {
		await step('[disconnect] asset-sync WSS stop failed:', () => commandQueue.enqueue('asset_set_backend_url', { url: '' }));
	}
	await step('[disconnect] bundle_session_clear failed:', () => commandQueue.enqueue('bundle_session_clear', {}));
	await step('[disconnect] asset_wipe_session_bundles failed:', async () => {
		const wiped = await commandQueue.enqueue<string[] | null>('asset_wipe_session_bundles', {});
		if (Array.isArray(wiped) && wiped.length > 0) console.info(`[disconnect] wiped ${wiped.length} user-bound bundle(s):`, wiped);
	});
	await step('[disconnect] compute_user_stop failed:', () => commandQueue.enqueue('compute_user_stop', {}));
	await step('[disconnect] stopping the compute-state poll failed:', stopComputeLifecyclePoll);
	await step('[disconnect] stopping the runtime-ownership poll failed:', stopRuntimeOwnershipPoll);
	await step('[disconnect] stopping the compute clock failed:', stopTimer);
	await step('[disconnect] stopping the clock sync failed:', stopSync);
	await step('[disconnect] stopping the activity-monitor sync failed:', stopActivityMonitorSync);
	await step('[disconnect] clearing the epoch progress failed:', clearEpochProgress);
	await step('[disconnect] resetting the clock failed:', resetTimerState);
	await step('[disconnect] clearing local storage failed:', () => {
		localStorage.removeItem('workerId');
		localStorage.removeItem('userToken');
	});
	userData.set(null);
	if (incomplete) {
		console.warn(`[disconnect] ${incomplete.message}`);
		throw incomplete;
	}
	console.info('User logged out and all user-bound surfaces cleared');
}
