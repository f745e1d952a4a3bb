import { apiClient } from './api';
import { signInClient } from './authClients';
import { invoke } from './bridge';
import { reportDeviceProfile } from './deviceSpecs';
import { QuelvoAuthError } from './errors';
import { isDesktop } from './isDesktop';
import { pushTokensToNativeRefresh } from './refresh';
import {
	ACCESS_TOKEN_KEY,
	DEVICE_ID_KEY,
	pushBundleSession,
	REFRESH_TOKEN_KEY,
	setItems,
	userData,
	USER_KEY_KEY,
	workerIdFromBearer
} from './sessionStore';
import { baseUrls, CLIENT_ID } from './settings';

// Pairing this device with the person's account: the code from the link, the
// exchange with the sign-in service, the check of what it answered, the
// refusal words, and what is kept afterwards. The pair page and the re-pair
// dialog share all of it.

/** The code from a link or a typed text. */
export function extractDeeplinkCode(text: string): string {
	const t = text.trim();
	if (/^(quelvo|https?):\/\//i.test(t)) {
		try {
			return new URL(t).searchParams.get('code') ?? t;
		} catch {
			return t;
		}
	}
	return t;
}

/** Spaces and dashes removed, upper-cased, at most 8 characters. */
export function normaliseCode(text: string): string {
	return extractDeeplinkCode(text).replace(/[\s-]/g, '').toUpperCase().slice(0, 8);
}

/** The code's shape for the log; never the code. */
export function codeShapeLine(code: string): string {
	return (
		`[deeplink] code shape: len=${code.length} alpha=${/[A-Z]/.test(code)} digit=${/[0-9]/.test(code)} ` +
		`other=${/[^A-Z0-9]/.test(code)} submits=${code.length === 8}`
	);
}

export const CODE_PATTERN = /^[A-Z0-9]{4}-[A-Z0-9]{4}$/;

export type PairingContractCode =
	| 'PAIRING_NO_WORKER_CLAIM'
	| 'PAIRING_WORKER_BINDING_UNSUPPORTED'
	| 'PAIRING_WORKER_CLAIM_MISMATCH'
	| 'PAIRING_NO_DEVICE_KEY';

export class PairingContractError extends Error {
	constructor(
		readonly code: PairingContractCode,
		message: string,
		readonly diagnostic: string
	) {
		super(message);
		this.name = 'PairingContractError';
	}
}

export const SERVER_REFUSALS = new Set(['DEVICE_PUBKEY_REQUIRED', 'WORKER_ALREADY_BOUND', 'WORKER_WALLET_MISMATCH']);

export type RefusalAction = 'pair-again' | 'try-again';

const KEY_TEXT = "This computer couldn't use its secure key. If your system asks to unlock your keyring, allow it, then try again.";
const OUR_SIDE = 'Something went wrong on our side. Pair again from the web app in a few minutes.';

export function refusalFor(code: string | undefined): { text: string; action: RefusalAction; label: string } {
	const pairAgain = (text: string) => ({ text, action: 'pair-again' as const, label: 'Pair again' });
	switch (code) {
		case 'WORKER_ALREADY_BOUND':
			return pairAgain('This pairing link belongs to a node on another computer. Pair again from the web app to set up this one.');
		case 'WORKER_WALLET_MISMATCH':
			return pairAgain('This pairing link is for a different account. Sign in to the right account in the web app and pair again.');
		case 'DEVICE_PUBKEY_REQUIRED':
		case 'PAIRING_NO_DEVICE_KEY':
			return { text: KEY_TEXT, action: 'try-again', label: 'Try again' };
		case 'PAIRING_NO_WORKER_CLAIM':
		case 'PAIRING_WORKER_BINDING_UNSUPPORTED':
		case 'PAIRING_WORKER_CLAIM_MISMATCH':
			return pairAgain(OUR_SIDE);
		default:
			return pairAgain("This computer couldn't be paired. Pair again from the web app.");
	}
}

export interface PairingAnswer {
	accessToken: string;
	refreshToken: string;
	device?: { id?: string };
	merchant?: { walletAddress?: string };
	expiresIn?: number;
	refreshExpiresIn?: number;
	workerBinding?: string;
	workerId?: string;
	worker_id?: string;
	boundWorkerId?: string;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const KEY_WAITS_MS = [200, 400, 600];

/** The device key, or the cause it could not be read. */
export async function readDeviceKey(): Promise<{ key: string } | { cause: string | null }> {
	let cause: string | null = null;
	for (let attempt = 1; attempt <= 4; attempt++) {
		try {
			const snapshot = await invoke<{ pubkeyB64?: unknown } | null>('device_get_identity', {});
			const key = snapshot?.pubkeyB64;
			if (typeof key === 'string' && key.length >= 40 && key.length <= 60) return { key };
			cause = `device_get_identity returned a malformed snapshot: ${JSON.stringify(snapshot)}`;
			console.warn(`[auth] device_get_identity attempt ${attempt}/4: malformed snapshot`);
		} catch (err) {
			cause = err instanceof Error ? err.message : typeof err === 'string' ? err : JSON.stringify(err);
			console.warn(`[auth] device_get_identity attempt ${attempt}/4:`, err);
		}
		if (attempt < 4) await sleep(KEY_WAITS_MS[attempt - 1]);
	}
	console.warn('[auth] device_get_identity unavailable after 4 attempts — pairing without device_pubkey_b64');
	return { cause };
}

async function appVersion(): Promise<string> {
	try {
		const v = await invoke<string>('plugin:app|version');
		return typeof v === 'string' && v !== '' ? v : 'unknown';
	} catch {
		return 'unknown';
	}
}

/** "Quelvo Desktop (Linux x86_64)": the web view's platform text in brackets when it has one. */
export async function deviceName(): Promise<string> {
	const base = (await isDesktop()) ? 'Quelvo Desktop' : 'Quelvo Mobile';
	try {
		const platform = navigator.platform;
		return platform ? `${base} (${platform})` : base;
	} catch (err) {
		console.warn('[device-name] navigator.platform read failed:', err);
		return base;
	}
}

/** Exchanges a code (with its dash) for the user's pair and a worker identity. */
export async function requestPairing(code: string, options: { requireDeviceKey: boolean }): Promise<PairingAnswer> {
	const device = await readDeviceKey();
	if (!('key' in device) && options.requireDeviceKey) {
		throw new PairingContractError(
			'PAIRING_NO_DEVICE_KEY',
			KEY_TEXT,
			[
				'pairing refused locally: no device key',
				device.cause ? `cause reported by the host: ${device.cause}` : 'the host reported no cause',
				'nothing was sent to the sign-in service'
			].join('\n')
		);
	}
	const body: Record<string, unknown> = {
		clientId: CLIENT_ID,
		pairingCode: code,
		deviceName: await deviceName(),
		appVersion: await appVersion()
	};
	if ('key' in device) body.device_pubkey_b64 = device.key;
	return await signInClient.post<PairingAnswer>('/labeler/pair', body, 'Pairing failed');
}

/** The contract check: the worker the bearer names is the one the account bound. */
export function checkPairingContract(answer: PairingAnswer): { workerId: string; binding: string } {
	const claim = workerIdFromBearer(answer?.accessToken);
	const facts = (extra: string) =>
		[extra, `workerBinding: ${answer?.workerBinding ?? '(absent)'}`, `worker_id claim: ${claim ?? '(absent)'}`, 'no tokens were stored'].join('\n');
	if (!claim) throw new PairingContractError('PAIRING_NO_WORKER_CLAIM', OUR_SIDE, facts('the access token carries no worker_id claim'));
	if (!answer.workerBinding) {
		throw new PairingContractError(
			'PAIRING_WORKER_BINDING_UNSUPPORTED',
			OUR_SIDE,
			facts('the answer has no workerBinding: the service made a new worker instead of adopting the account one')
		);
	}
	const bound = [answer.workerId, answer.worker_id, answer.boundWorkerId].find((v) => typeof v === 'string');
	const boundId = typeof bound === 'string' ? bound.trim() : '';
	if (boundId !== '' && boundId !== claim) {
		throw new PairingContractError('PAIRING_WORKER_CLAIM_MISMATCH', OUR_SIDE, facts(`the bound worker ${boundId} differs from the claim`));
	}
	return { workerId: claim, binding: answer.workerBinding };
}

/** The diagnostic of a server refusal (for the log). */
export function refusalDiagnostic(err: QuelvoAuthError): string {
	return [
		`POST ${baseUrls.signIn}/labeler/pair refused`,
		`code: ${err.code ?? '(none)'}`,
		`status: ${err.status}`,
		`server message: ${err.message}`,
		'no tokens were stored'
	].join('\n');
}

/** What is kept after a pairing the contract check passed. */
export async function persistPairing(answer: PairingAnswer, options: { pushBundle?: boolean } = {}): Promise<void> {
	const account = answer.merchant?.walletAddress ?? '';
	const workerId = workerIdFromBearer(answer.accessToken);
	// The new session in one save, before anything uses it: a full disk or a
	// kill leaves the old one whole or the new one whole, never a mix.
	await setItems([
		[REFRESH_TOKEN_KEY, answer.refreshToken],
		[ACCESS_TOKEN_KEY, answer.accessToken],
		[USER_KEY_KEY, account],
		[DEVICE_ID_KEY, answer.device?.id ?? ''],
		['compute.isPoolWorker', false],
		...(workerId ? ([[`compute.workerId-${account}`, workerId]] as [string, unknown][]) : [])
	]);
	userData.set({ userAccount: account, idToken: answer.accessToken });
	apiClient.setAccessToken(answer.accessToken);
	if (workerId) {
		reportDeviceProfile(workerId, 'pairing').catch((err) => console.warn('[pairing-persist] reportDeviceProfile failed:', err));
	}
	const lifetime = typeof answer.expiresIn === 'number' && Number.isFinite(answer.expiresIn) ? answer.expiresIn : 0;
	await pushTokensToNativeRefresh(answer.accessToken, answer.refreshToken, Math.floor(Date.now() / 1000) + lifetime);
	if (options.pushBundle === false) return;
	pushBundleSession({
		workerId,
		accessToken: answer.accessToken,
		backendUrl: baseUrls.api,
		activityMonitorUrl: baseUrls.activityMonitor
	}).catch((err) => console.warn('[pairing-persist] pushBundleSession (post-pair) failed:', err));
}

/** The compute-consent page when the application reports a revoked consent; never on the desktop. */
export async function consentGateTarget(): Promise<string | null> {
	const state = await invoke<{ supported?: boolean; blockers?: { consentRevoked?: boolean; consent_revoked?: boolean } } | null>(
		'compute_state_get',
		{}
	);
	const revoked = state?.blockers?.consentRevoked ?? state?.blockers?.consent_revoked;
	return state && state.supported !== false && revoked === true ? '/onboarding/consent' : null;
}

/** Where to go after pairing. */
export async function postPairTarget(): Promise<string> {
	try {
		return (await consentGateTarget()) ?? '/compute';
	} catch (err) {
		console.warn('[onboarding] postPairTarget probe failed:', err);
		return '/compute';
	}
}

/** Node setup's words for a failure. */
export function nodeSetupErrorText(text: string): string {
	const t = text.toLowerCase();
	if (t.includes('429') || t.includes('too many requests')) {
		const wait = /wait for (\d+)\s*s/i.exec(text);
		return wait ? `Too many attempts. Try again in ${wait[1]}s.` : 'Too many attempts. Please try again in a moment.';
	}
	if (['network', 'http error', 'connect', 'timeout', 'dns'].some((w) => t.includes(w))) {
		return 'Network error. Check your connection and try again.';
	}
	if (t.includes('backend url not configured')) return 'Backend not configured. Reinstall the app and try again.';
	return text.replace(/^pool-worker register: /i, '').slice(0, 200);
}

/** The host of a base address, or the address itself when it does not parse. */
export function hostOf(base: string): string {
	try {
		return new URL(base).host;
	} catch {
		return base;
	}
}

/** The device-limit toast's words. */
export function deviceLimitText(serverMessage: string | undefined): string {
	if (serverMessage) return serverMessage;
	return `Device limit reached: this account has 32 devices. Remove one on ${hostOf(baseUrls.webApp)} to add another.`;
}
