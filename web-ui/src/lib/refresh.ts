import { AxiosError, type AxiosInstance } from 'axios';
import { apiClient } from './api';
import { authManagerClient, signInClient } from './authClients';
import { authStatus } from './authStatus';
import { invoke, listen } from './bridge';
import { QuelvoAuthError } from './errors';
import { info as logInfo, warn as logWarn, error as logError } from './log';
import { navigate } from './navigate';
import { describeError } from './scrub';
import {
	ACCESS_TOKEN_KEY,
	DEVICE_ID_KEY,
	disconnect,
	ENTITY_REFRESH_KEY,
	ENTITY_TOKEN_KEY,
	EXPIRES_AT_KEY,
	getItem,
	pushBundleSession,
	REFRESH_TOKEN_KEY,
	sayLogoutIncomplete,
	setItems,
	userData,
	USER_KEY_KEY,
	workerIdFromBearer
} from './sessionStore';
import { baseUrls } from './settings';
import { checkWorkerPresence, resetPresenceTimer } from './workerPresence';

export {
	PRESENCE_POLL_MS,
	setupRemoteStopSync,
	checkWorkerPresence,
	verifyRemoteStop,
	notePresenceTick,
	resetPresenceTimer,
	resetWorkerPresenceState
} from './workerPresence';

// Keeps the user's token pair alive: the interface's own refresh (on a 401,
// on the shell's request, at start-up), and adoption of the shell's renewals.

export { ACCESS_TOKEN_KEY, REFRESH_TOKEN_KEY, EXPIRES_AT_KEY, USER_KEY_KEY, DEVICE_ID_KEY };

export type RefreshResult = { ok: true; accessToken: string } | { ok: false; error: string };

const ATTEMPTS = 3;
const WAITS_MS = [1000, 3000];
const SUPERSEDED = 'SESSION_SUPERSEDED';
const SUPERSEDED_LIMIT_MS = 300_000;
const INSTALLED_MARK = 'quelvo.refreshInterceptorInstalled';

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const nowSeconds = () => Math.floor(Date.now() / 1000);

/** The refresh token the sign-in service last called superseded, and since when. */
let superseded: { token: string; since: number } | null = null;
let inFlight: Promise<RefreshResult> | null = null;
/**
 * A renewed refresh token the store failed to keep, and the spent one the
 * store still holds in its place: the sign-in service has rotated the pair,
 * so renewals go on from the renewed token until the store holds something
 * else (stored at last, renewed by the shell, or removed at sign-out).
 */
let unstored: { token: string; spent: string | undefined } | null = null;
let unstoredReported = false;

function authWarn(message: string, err?: unknown): void {
	if (err === undefined) console.warn(message);
	else console.warn(message, err);
	logWarn(err === undefined ? message : `${message} ${describeError(err)}`);
}

/** Renews the user pair; one run at a time, shared by every caller. */
export function attemptRefresh(): Promise<RefreshResult> {
	inFlight ??= runRefresh().finally(() => {
		inFlight = null;
	});
	return inFlight;
}

async function hardFail(reason: string): Promise<void> {
	console.error('[auth] hard-fail, disconnecting:', reason);
	logError(`[auth] hard-fail, disconnecting: ${reason}`);
	try {
		await disconnect();
	} catch (err) {
		authWarn('[auth] disconnect during hard-fail errored (non-fatal):', err);
		sayLogoutIncomplete(err);
	}
	await navigate('/onboarding').catch(() => {});
}

/** The refresh token to renew with: the stored one, or the renewed one the store failed to keep. */
async function currentRefreshToken(): Promise<{ token: string | undefined; stored: string | undefined }> {
	const stored = await getItem<string>(REFRESH_TOKEN_KEY);
	if (unstored && unstored.spent === stored) return { token: unstored.token, stored };
	unstored = null;
	return { token: stored, stored };
}

async function runRefresh(): Promise<RefreshResult> {
	authStatus.set('reconnecting');
	try {
		const current = await currentRefreshToken();
		await getItem<boolean>('compute.isPoolWorker');
		if (typeof current.token !== 'string' || current.token === '') {
			await hardFail('No refresh token available');
			return { ok: false, error: 'no_refresh_token' };
		}
		let token = current.token;
		let held = current.stored; // what the store holds in place of `token`'s renewal
		let last: unknown;
		for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
			let rotated = false;
			try {
				const pair = await signInClient.refresh(token);
				// The old refresh token is spent now, whether or not the store keeps the new pair.
				rotated = true;
				token = pair.refreshToken;
				unstored = { token: pair.refreshToken, spent: held };
				await adoptRefreshedPair(pair.accessToken, pair.refreshToken, pair.expiresIn);
				unstored = null;
				unstoredReported = false;
				return { ok: true, accessToken: pair.accessToken };
			} catch (err) {
				if (rotated) {
					last = err;
					if (!unstoredReported) {
						unstoredReported = true;
						authWarn('[auth] the renewed token pair could not be stored; it is kept in memory and renewals go on from it:', err);
					}
					if (attempt < ATTEMPTS) await sleep(WAITS_MS[attempt - 1]);
					continue;
				}
				last = err;
				const status = err instanceof QuelvoAuthError ? err.status : 0;
				const code = err instanceof QuelvoAuthError ? err.code : undefined;
				if (status >= 400 && status <= 499 && code !== SUPERSEDED) {
					authWarn(`[auth] permanent refresh failure (status=${status}), dropping session:`, err);
					const message = err instanceof Error ? err.message : String(err);
					await hardFail(`permanent: ${message}`);
					return { ok: false, error: message };
				}
				if (code === SUPERSEDED) {
					const now = await currentRefreshToken();
					const stored = now.token;
					if (typeof stored === 'string' && stored !== '' && stored !== token) {
						console.info('[auth] refresh token superseded by our own rotation — retrying with the newest');
						superseded = null;
						token = stored;
						held = now.stored;
					} else if (!superseded || superseded.token !== token) {
						superseded = { token, since: Date.now() };
					} else if (Date.now() - superseded.since >= SUPERSEDED_LIMIT_MS) {
						authWarn('[auth] refresh token superseded for 300s with nothing newer in the store — the session went on without this device, signing out');
						superseded = null;
						await hardFail('refresh token superseded with nothing newer stored');
						return { ok: false, error: 'session_superseded' };
					} else {
						console.info('[auth] refresh token superseded but the store has nothing newer — retrying after backoff');
					}
				}
				if (attempt < ATTEMPTS) {
					const wait = WAITS_MS[attempt - 1];
					authWarn(`[auth] transient refresh failure (attempt ${attempt}/${ATTEMPTS}), retry in ${wait}ms:`, err);
					await sleep(wait);
				}
			}
		}
		const message = last instanceof Error ? last.message : String(last);
		authWarn(`[auth] refresh exhausted after ${ATTEMPTS} attempts: ${message}`);
		if (last instanceof QuelvoAuthError && last.code === SUPERSEDED) {
			console.warn('[auth] giving up this refresh but keeping the session — superseded means it is alive');
		}
		return { ok: false, error: message };
	} finally {
		authStatus.set('idle');
	}
}

async function adoptRefreshedPair(accessToken: string, refreshToken: string, expiresIn: unknown): Promise<void> {
	const account = (await getItem<string>(USER_KEY_KEY)) ?? '';
	userData.set({ userAccount: account, idToken: accessToken });
	apiClient.setAccessToken(accessToken);
	const lifetime = typeof expiresIn === 'number' && Number.isFinite(expiresIn) ? expiresIn : 0;
	const pair: [string, unknown][] = [
		[REFRESH_TOKEN_KEY, refreshToken],
		[ACCESS_TOKEN_KEY, accessToken]
	];
	if (lifetime > 0) pair.push([EXPIRES_AT_KEY, String(nowSeconds() + lifetime)]);
	await setItems(pair);
	superseded = null;
	await renewEntityToken(accessToken, account);
	await pushTokensToNativeRefresh(accessToken, refreshToken, nowSeconds() + lifetime);
	logInfo('[auth] refresh succeeded');
}

/** After the user pair changed: renew (or make) the entity pair and re-push the bundle session. */
export async function renewEntityToken(bearer: string, account: string): Promise<void> {
	const workerId = workerIdFromBearer(bearer);
	let bundleBearer = bearer;
	if (workerId && account) {
		let pair: { token: string; refresh_token: string } | null = null;
		const token = await getItem<string>(ENTITY_TOKEN_KEY);
		const refresh = await getItem<string>(ENTITY_REFRESH_KEY);
		if (token && refresh) {
			try {
				pair = await authManagerClient.refresh(token, refresh);
			} catch (err) {
				console.warn('[refresh] entity_token refresh failed; regenerating:', err);
			}
		}
		if (!pair) {
			try {
				pair = await authManagerClient.generate(bearer, account, workerId);
			} catch (err) {
				console.warn('[refresh] auth-manager token exchange failed; bundle keeps raw SSO token:', err);
			}
		}
		if (pair) {
			await setItems([
				[ENTITY_TOKEN_KEY, pair.token],
				[ENTITY_REFRESH_KEY, pair.refresh_token]
			]);
			bundleBearer = pair.token;
		}
	}
	try {
		await pushBundleSession({
			workerId,
			accessToken: bundleBearer,
			backendUrl: baseUrls.api,
			activityMonitorUrl: baseUrls.activityMonitor
		});
	} catch (err) {
		console.warn('[refresh] pushing the bundle session blob failed; the refresh itself stands:', err);
	}
}

/** Hands the user pair to the shell's refresh loop; never fails. */
export async function pushTokensToNativeRefresh(accessToken: string, refreshToken: string, expiresAt: number): Promise<void> {
	try {
		await invoke('auth_refresh_set_tokens', { accessToken, refreshToken, expiresAt });
	} catch (err) {
		authWarn('[auth] pushTokensToNativeRefresh failed:', err);
	}
}

/** Revokes the refresh token at the sign-in service before a sign-out; never fails. */
export async function revokeOnSignOut(): Promise<void> {
	try {
		const token = await getItem<string>(REFRESH_TOKEN_KEY);
		if (token) await signInClient.revoke(token);
	} catch (err) {
		console.warn('[auth] sign-out revoke failed (non-fatal):', describeError(err));
	}
}

/** Adds the one-time 401 retry to a client; a second call does nothing. */
export function installRefreshInterceptor(http: AxiosInstance = apiClient.getInstance()): void {
	const marked = http as unknown as Record<string, unknown>;
	if (marked[INSTALLED_MARK]) return;
	marked[INSTALLED_MARK] = true;
	http.interceptors.response.use(undefined, async (error: unknown) => {
		if (!(error instanceof AxiosError) || error.response?.status !== 401 || !error.config || error.config.quelvoRetried401) {
			throw error;
		}
		error.config.quelvoRetried401 = true;
		const result = await attemptRefresh();
		if (!result.ok) throw error;
		error.config.headers.set('Authorization', `Bearer ${result.accessToken}`);
		return http.request(error.config);
	});
}

interface NativeRefreshed {
	accessToken: string;
	refreshToken: string;
	expiresAt: number;
	persisted?: boolean;
}

/** Follows the shell's sign-in events; answers a function that stops following. */
export async function setupNativeRefreshSync(): Promise<() => void> {
	const stops = await Promise.all([
		listen<NativeRefreshed>('auth_token_refreshed', (p) => void onNativeRefreshed(p)),
		listen('auth_session_revoked', () => void onSessionRevoked()),
		listen('auth-refresh-needed', () => void onRefreshNeeded())
	]);
	return () => stops.forEach((stop) => stop());
}

async function onNativeRefreshed(p: NativeRefreshed): Promise<void> {
	try {
		apiClient.setAccessToken(p.accessToken);
		const account = (await getItem<string>(USER_KEY_KEY)) ?? '';
		userData.set({ userAccount: account, idToken: p.accessToken });
		superseded = null;
		if (p.persisted !== true) {
			const pair: [string, unknown][] = [
				[ACCESS_TOKEN_KEY, p.accessToken],
				[REFRESH_TOKEN_KEY, p.refreshToken]
			];
			if (typeof p.expiresAt === 'number' && p.expiresAt > 0) pair.push([EXPIRES_AT_KEY, String(p.expiresAt)]);
			await setItems(pair);
		}
		await renewEntityToken(p.accessToken, account);
		console.info(`[auth] native refresh succeeded; new expiry at ${p.expiresAt}`);
		logInfo(`[auth] native refresh succeeded; new expiry at ${p.expiresAt}`);
	} catch (err) {
		authWarn('[auth] handling auth_token_refreshed failed:', err);
	}
	resetPresenceTimer();
	await checkWorkerPresence().catch(() => {});
}

async function onSessionRevoked(): Promise<void> {
	console.warn('[auth] native task reports session revoked; bouncing to /onboarding');
	logWarn('[auth] native task reports session revoked; bouncing to /onboarding');
	try {
		await invoke('auth_refresh_clear', {});
	} catch (err) {
		authWarn('[auth] auth_refresh_clear invoke failed:', err);
	}
	try {
		await disconnect();
	} catch (err) {
		authWarn('[auth] disconnect after revoke failed (non-fatal):', err);
		sayLogoutIncomplete(err);
	}
	await navigate('/onboarding').catch(() => {});
}

async function onRefreshNeeded(): Promise<void> {
	console.info('[auth] WSS handshake reported 401; triggering refresh');
	try {
		const result = await attemptRefresh();
		if (!result.ok) authWarn(`[auth] refresh after 401 failed: ${result.error}`);
	} catch (err) {
		authWarn('[auth] refresh after WSS 401 threw:', err);
	}
}
