import { apiClient } from './api';
import { invoke } from './bridge';
import { QuelvoAuthError } from './errors';
import { stopSync } from './computeMachine';
import {
	checkPairingContract,
	extractDeeplinkCode,
	PairingContractError,
	persistPairing,
	refusalFor,
	requestPairing,
	SERVER_REFUSALS
} from './pairing';
import { markCodeConsumed } from './pairingHandoff';
import { disconnect, getItem, LogoutIncomplete, pushBundleSession, USER_KEY_KEY } from './sessionStore';
import { baseUrls } from './settings';

// The re-pair dialog's work: a signed-in device moves to another mother node
// with a new code. Nothing of the old session is cleared before the new code
// has been accepted.

export const INVALID_CODE_WORDS = 'This pairing code is not valid. ' + 'Try pairing again.';

/** The code with its dash, or null when the text is no code. */
export function pairingCodeOf(text: string): string | null {
	const raw = extractDeeplinkCode(text).trim().toUpperCase();
	if (/^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(raw)) return raw;
	if (/^[A-Z0-9]{8}$/.test(raw)) return `${raw.slice(0, 4)}-${raw.slice(4)}`;
	return null;
}

/** The words shown when a re-pair failed. */
export function repairFailureWords(err: unknown): string {
	if (err instanceof PairingContractError) {
		console.warn(`[qr-repair] pairing contract violated (${err.code}):`, err.diagnostic);
		return refusalFor(err.code).text;
	}
	if (err instanceof QuelvoAuthError && err.code && SERVER_REFUSALS.has(err.code)) {
		console.warn(`[qr-repair] pairing refused by server (${err.code})`);
		return refusalFor(err.code).text;
	}
	console.warn('[qr-repair] pair failed:', err);
	if (err instanceof LogoutIncomplete) return err.message;
	const message = err instanceof Error ? err.message : String(err);
	const ended = /[.!?…]$/.test(message) ? message : `${message}.`;
	const status = err instanceof QuelvoAuthError ? err.status : 0;
	return `${ended} ${status === 0 ? 'Check your connection and try again.' : 'This pairing code is now used up. Start again from your browser.'}`;
}

/** Runs the re-pair with a code taken by `pairingCodeOf`; throws for the dialog's words. */
export async function runRepair(code: string): Promise<void> {
	let intent = false;
	try {
		intent = (await invoke<boolean>('compute_user_intent', {})) === true;
	} catch (err) {
		console.warn('[qr-repair] compute_user_intent read failed:', err);
	}
	const answer = await requestPairing(code, { requireDeviceKey: true });
	const { workerId, binding } = checkPairingContract(answer);
	console.info(`[qr-repair] pairing ${binding} worker ${workerId}`);
	try {
		markCodeConsumed(code);
	} catch (err) {
		console.warn('[qr-repair] markCodeConsumed failed:', err);
	}
	try {
		stopSync();
	} catch (err) {
		console.warn('[qr-repair] stopping the epoch sync failed:', err);
	}
	try {
		await disconnect('repair');
	} catch (err) {
		console.warn('[qr-repair] disconnect failed:', err);
		// The old session is still saved: adopting the new one over it would mix the two.
		if (err instanceof LogoutIncomplete) throw err;
	}
	try {
		apiClient.logoutWorker();
	} catch (err) {
		console.warn('[qr-repair] logoutWorker failed:', err);
	}
	await persistPairing(answer, { pushBundle: false });
	const account = await getItem<string>(USER_KEY_KEY);
	const stored = await getItem<string>(`compute.workerId-${account}`);
	try {
		await pushBundleSession({
			workerId: stored ?? workerId,
			accessToken: answer.accessToken,
			backendUrl: baseUrls.api,
			activityMonitorUrl: baseUrls.activityMonitor
		});
	} catch (err) {
		console.warn('[qr-repair] pushBundleSession failed:', err);
	}
	if (intent) {
		try {
			await invoke('compute_user_start', {});
		} catch (err) {
			console.warn('[qr-repair] compute_user_start after re-pair failed:', err);
		}
	}
}
