import { get } from 'svelte/store';
import { preloadCode } from '$app/navigation';
import { apiClient } from './api';
import { errorText, listen } from './bridge';
import { commandQueue } from './commandQueue';
import { startComputeLifecyclePoll } from './computeLifecycle';
import { registerDeviceOnce } from './deviceRegister';
import { reportDeviceProfile } from './deviceSpecs';
import { classifyWorkerSignInError } from './errors';
import { resetTimerState } from './computeMachine';
import { isDesktop } from './isDesktop';
import { info as logInfo, warn as logWarn } from './log';
import { navigate } from './navigate';
import { requestPermission } from './notifications';
import { pushTokensToNativeRefresh, attemptRefresh, resetWorkerPresenceState } from './refresh';
import { reportWarning } from './reports';
import { startRuntimeOwnershipPoll } from './runtimeOwnership';
import {
	ACCESS_TOKEN_KEY,
	ENTITY_TOKEN_KEY,
	EXPIRES_AT_KEY,
	getItem,
	initializeStore,
	pushBundleSession,
	REFRESH_TOKEN_KEY,
	setWorkerIdInStore,
	userData,
	USER_KEY_KEY,
	workerIdFromBearer
} from './sessionStore';
import { baseUrls } from './settings';
import { signInWorkerWithRetries, waitForBaseline, WorkerSignInFailed } from './bootstrap';
import { clearWorkerDeletedNotice, handleWorkerDeleted, rearmWorkerDeletedTeardown } from './workerDeletedTeardown';

// The device bootstrap behind the start screen, in its eleven steps. The
// layout draws the screen from the hooks; a thrown failure ends in its panel.

export interface BootUi {
	/** "[boot] +<ms>ms <step>" time origin: the layout's mount. */
	mountedAt: number;
	/** The internal step text (log only). */
	step(text: string): void;
	phase(p: 'session' | 'environment'): void;
	release(): void;
	deviceLimit(account: string): void;
	/** Called with every stop function the layout must run at unmount. */
	keep(stop: () => void): void;
	/** The layout is gone: stop quietly. */
	gone(): boolean;
	workerSignedIn(workerId: string): void;
}

export type BootEnd = 'released' | 'left' | 'device-limit' | 'removed' | 'baseline-timeout';

export const BASELINE_LIMIT_MS = 60_000;
export const BASELINE_RETRY_LIMIT_MS = 90_000;

export function bootLine(ui: Pick<BootUi, 'mountedAt'>, text: string): void {
	const line = `[boot] +${Math.round(performance.now() - ui.mountedAt)}ms ${text}`;
	console.info(line);
	logInfo(line);
}

/** Leaves for node setup; a full load when the router did not get there within 100 ms. */
export async function leaveToOnboarding(): Promise<void> {
	await navigate('/onboarding', true);
	setTimeout(() => {
		if (!location.pathname.startsWith('/onboarding')) location.assign('/onboarding');
	}, 100);
}

const present = (v: unknown): v is string => typeof v === 'string' && v !== '';

async function ensureNotificationPermission(): Promise<void> {
	try {
		if (typeof Notification !== 'undefined' && Notification.permission === 'default') await requestPermission();
	} catch (err) {
		console.warn('[layout] notification permission could not be asked:', err);
	}
}

/** The start of the desktop's answer when the address was dialled but could not be saved (a full disk). */
export const ADDRESS_NOT_SAVED = 'the address was not saved';

/**
 * Sets the deployment backend's address. An address the desktop dialled but
 * could not save is a warning only: the channel runs on it, and the next
 * start with room saves it.
 */
export async function setBackendAddress(url: string): Promise<void> {
	try {
		await commandQueue.enqueue('asset_set_backend_url', { url });
	} catch (err) {
		const text = errorText(err);
		if (!text.startsWith(ADDRESS_NOT_SAVED)) throw err;
		console.warn(`[layout] backend address set, ${text}`);
		logWarn(`[layout] backend address set, ${text}`);
	}
}

/** Boot step 6 with an address and a bearer: hands the bearer over, sets the address, registers the device. */
export async function connectAndRegister(ui: Pick<BootUi, 'step'>, backendUrl: string, bearer: string): Promise<void> {
	try {
		ui.step('Connecting to server…');
		await commandQueue.enqueue('auth_set_token', { token: bearer });
		await setBackendAddress(backendUrl);
		ui.step('Registering device…');
		await registerDeviceOnce({ backendUrl, label: null, attested: null, strongbox: null });
	} catch (err) {
		console.warn('[layout] device-register-with-backend failed (non-fatal):', err);
		logWarn(`[layout] device-register-with-backend failed (non-fatal): ${err instanceof Error ? err.message : String(err)}`);
		reportWarning(err instanceof Error ? err : new Error(String(err)), { area: 'boot.device-register' });
	}
}

export async function runBootstrap(ui: BootUi): Promise<BootEnd> {
	const desktop = await isDesktop();
	let workerId: string | undefined;

	bootLine(ui, 'notification permission');
	await ensureNotificationPermission();

	bootLine(ui, 'listeners');
	const listeners: Array<[string, (p: unknown) => void]> = [
		['bundle_source_status_changed', (p) => ui.step(`Deploy channel: ${typeof p === 'string' ? p : JSON.stringify(p)}`)],
		['device-register-completed', () => ui.step('Device registered')]
	];
	if (desktop) {
		listeners.push([
			'llm_sidecar_started',
			() => {
				if (!workerId) return;
				reportDeviceProfile(workerId, 'start', { force: true }).catch((err) =>
					console.warn('[layout] reportDeviceProfile after sidecar start failed:', err)
				);
			}
		]);
	}
	for (const [event, handler] of listeners) {
		try {
			ui.keep(await listen(event, handler));
		} catch (err) {
			console.warn(`[layout] listening to ${event} failed:`, err);
		}
	}

	ui.step('Loading account…');
	bootLine(ui, 'initializeStore');
	try {
		await initializeStore();
	} catch (err) {
		console.error('Error initializing worker store:', err);
	}

	bootLine(ui, 'rehydrate');
	if (!get(userData)?.userAccount) {
		try {
			let bearer = await getItem<string>(ACCESS_TOKEN_KEY);
			const account = await getItem<string>(USER_KEY_KEY);
			const refreshToken = await getItem<string>(REFRESH_TOKEN_KEY);
			if (!present(bearer) && present(refreshToken) && present(account)) {
				ui.step('Reconnecting…');
				const result = await attemptRefresh();
				if (result.ok) bearer = result.accessToken;
				else console.warn('[layout] proactive refresh failed:', result.error);
			}
			if (present(bearer) && present(account)) {
				userData.set({ userAccount: account, idToken: bearer });
				if (present(refreshToken)) {
					const stored = Number(await getItem(EXPIRES_AT_KEY));
					const expiresAt = Number.isFinite(stored) && stored > 0 ? stored : Math.floor(Date.now() / 1000);
					await pushTokensToNativeRefresh(bearer, refreshToken, expiresAt);
				}
				const stored = await getItem<string>(`compute.workerId-${account}`);
				const entity = await getItem<string>(ENTITY_TOKEN_KEY);
				try {
					await pushBundleSession({
						workerId: present(stored) ? stored : undefined,
						accessToken: present(entity) ? entity : bearer,
						backendUrl: baseUrls.api,
						activityMonitorUrl: baseUrls.activityMonitor
					});
				} catch (err) {
					console.warn('[layout] pushBundleSession after rehydration failed:', err);
				}
			}
		} catch (err) {
			console.warn('[layout] Web2 SSO hydration failed:', err);
		}
	}

	const session = get(userData);
	if (!session?.userAccount) {
		bootLine(ui, 'no account: leaving for /onboarding');
		ui.release();
		await leaveToOnboarding();
		return 'left';
	}
	const account = session.userAccount;
	const bearerAtStart = session.idToken;
	if (ui.gone()) return 'left';

	bootLine(ui, 'device registration');
	const backendUrl = baseUrls.deploymentBackend;
	const bearer = get(userData)?.idToken || (await getItem<string>(ACCESS_TOKEN_KEY));
	if (backendUrl && present(bearer)) {
		await connectAndRegister(ui, backendUrl, bearer);
	} else if (backendUrl) {
		console.warn('NO TOKEN anywhere — skipping device-register; boot will stall');
		logWarn('NO TOKEN anywhere — skipping device-register; boot will stall');
	}

	const claimed = workerIdFromBearer(bearerAtStart) ?? '';
	if (get(userData)?.userAccount !== account) {
		console.warn('[layout] session changed during boot; routing to /onboarding');
		ui.release();
		await leaveToOnboarding();
		return 'left';
	}

	apiClient.setWorkerData({ worker_id: claimed, userToken: bearerAtStart, app_pub_key: account });
	apiClient.setAccessToken(bearerAtStart);

	ui.step('Signing in worker…');
	bootLine(ui, 'worker sign-in');
	try {
		workerId = await signInWorkerWithRetries(bearerAtStart, { onRetry: () => ui.step('Retrying…') });
	} catch (err) {
		const cause = err instanceof WorkerSignInFailed ? err.failure : err;
		const verdict = classifyWorkerSignInError(cause);
		if (verdict === 'removed') {
			bootLine(ui, 'worker removed from the account');
			await handleWorkerDeleted({
				endpoint: 'POST /api/device/workerSignIn',
				status: 409,
				serverMessage: (cause as { serverMessage?: string }).serverMessage,
				workerId: claimed || undefined
			});
			await leaveToOnboarding();
			return 'removed';
		}
		if (verdict === 'device-limit') {
			bootLine(ui, 'device limit reached');
			ui.deviceLimit(account);
			return 'device-limit';
		}
		throw err;
	}
	const signedIn = workerId || claimed;
	workerId = signedIn;
	ui.workerSignedIn(signedIn);
	clearWorkerDeletedNotice();
	for (const [what, run] of [
		['pairing_clear_removed', () => commandQueue.enqueue('pairing_clear_removed', {})],
		['bundle_session_untombstone_worker', () => commandQueue.enqueue('bundle_session_untombstone_worker', { workerId: signedIn })]
	] as const) {
		try {
			await run();
		} catch (err) {
			console.warn(`[layout] ${what} failed:`, err);
		}
	}
	rearmWorkerDeletedTeardown(signedIn);
	resetWorkerPresenceState();
	if (get(userData)?.userAccount !== account) {
		console.warn('[layout] session died during workerSignIn; routing to /onboarding');
		ui.release();
		await leaveToOnboarding();
		return 'left';
	}
	setWorkerIdInStore(signedIn).catch((err) => console.warn('[layout] setWorkerIdInStore failed:', err));
	void reportDeviceProfile(signedIn, 'start');

	bootLine(ui, 'compute polls');
	resetTimerState();
	preloadCode('/compute').catch(() => {});
	ui.keep(startComputeLifecyclePoll());
	ui.keep(startRuntimeOwnershipPoll());

	ui.phase('environment');
	ui.step('Fetching node manager…');
	bootLine(ui, 'waiting for the main node script');
	if (await waitForBaseline(BASELINE_LIMIT_MS)) {
		ui.step('Ready!');
		bootLine(ui, 'ready');
		ui.release();
		return 'released';
	}
	bootLine(ui, 'main node script timed out');
	reportWarning('boot.baseline-timeout', { area: 'boot.baseline' });
	return 'baseline-timeout';
}

/** The retry in place after a baseline time-out; answers whether the script arrived. */
export async function retryBaselineInPlace(ui: BootUi, attempt: number): Promise<boolean> {
	ui.phase('session');
	ui.step(attempt > 0 ? `Retrying… (attempt ${attempt} of 3)` : 'Retrying…');
	try {
		await setBackendAddress(baseUrls.deploymentBackend);
		await registerDeviceOnce({ backendUrl: baseUrls.deploymentBackend, label: null, attested: null, strongbox: null });
	} catch (err) {
		console.warn('[layout] retry device-register failed:', err);
	}
	ui.phase('environment');
	return waitForBaseline(BASELINE_RETRY_LIMIT_MS);
}
