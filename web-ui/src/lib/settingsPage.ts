import { apiClient } from './api';
import { invoke } from './bridge';
import { commandQueue } from './commandQueue';
import { navigate } from './navigate';
import { revokeOnSignOut } from './refresh';
import { disconnect, getItem, sayLogoutIncomplete, userData } from './sessionStore';
import { settingsStore } from './settingsStore';
import { get } from 'svelte/store';

// The settings page's rules: start at login, paid data, and the two
// destructive actions in their order.

export const LINK_METERED_KEY = 'network.linkMetered';
export type LinkMetered = 'auto' | 'metered' | 'unmetered';

export const readLinkMetered = (v: unknown): LinkMetered => (v === 'metered' || v === 'unmetered' ? v : 'auto');

const SYSTEM_NAMES: Record<string, string> = { windows: 'Windows', macos: 'macOS', linux: 'Linux', android: 'Android', ios: 'iOS' };
export const systemName = (platform: string | null | undefined): string | null => (platform ? (SYSTEM_NAMES[platform] ?? null) : null);

export interface PaidDataRows {
	detectLabel: string;
	detectOn: boolean;
	paidOn: boolean;
	paidDisabled: boolean;
	status: string;
}

export function paidDataRows(value: LinkMetered, system: string | null): PaidDataRows {
	return {
		detectLabel: `Let ${system ?? 'the system'} detect paid data`,
		detectOn: value === 'auto',
		paidOn: value === 'metered',
		paidDisabled: value === 'auto',
		status: value === 'metered' ? 'Reported as paid data.' : value === 'unmetered' ? 'Reported as not paid.' : `${system ?? 'System'} unsure? Reported as unknown.`
	};
}

/** The value a switch stores. */
export const afterDetectSwitch = (on: boolean): LinkMetered => (on ? 'auto' : 'metered');
export const afterPaidSwitch = (on: boolean): LinkMetered => (on ? 'metered' : 'unmetered');

export interface AutostartRecord {
	status: string;
	willLaunchAtLogin?: boolean;
	canRegister: boolean;
	canOpenSystemSettings: boolean;
}

export const AUTOSTART_UNSUPPORTED = 'Needs a desktop that starts autostart entries.';

export function autostartRow(rec: AutostartRecord | null, failed: boolean, changing: boolean) {
	if (!rec) return { line: null, on: false, disabled: true, openSettings: false, fact: false, placeholder: !failed };
	const on = rec.status === 'enabled';
	const line = rec.status === 'unsupported' ? AUTOSTART_UNSUPPORTED : rec.status === 'requiresApproval' ? 'Turned off in System Settings.' : 'Node resumes.';
	const fact = !on && !rec.canRegister;
	return {
		line,
		on,
		disabled: changing || fact,
		openSettings: rec.status === 'requiresApproval' && rec.canOpenSystemSettings,
		fact,
		placeholder: false
	};
}

export const deleteTextMatches = (typed: string) => typed.trim().toUpperCase() === 'DELETE';

async function tolerated(label: string, run: () => unknown): Promise<void> {
	try {
		await run();
	} catch (err) {
		console.warn(label, err);
	}
}

/** Removes this device and signs out; answers when the page has moved on. */
export async function removeDevice(): Promise<void> {
	const deviceId = await getItem<string>('compute.deviceId');
	const bearer = get(userData)?.idToken || (await getItem<string>('compute.accessToken'));
	const refreshToken = await getItem<string>('compute.refreshToken');
	if (deviceId && bearer) {
		await tolerated('[settings] device_soft_delete failed (non-fatal):', () => invoke('device_soft_delete', { args: { deviceId, jwt: bearer } }));
	}
	await tolerated('[settings] compute_consent_revoke failed:', () => invoke('compute_consent_revoke'));
	await tolerated('[settings] pool_worker_clear failed:', () => commandQueue.enqueue('pool_worker_clear', {}));
	if (refreshToken) await tolerated('[settings] signOut failed (non-fatal):', () => revokeOnSignOut());
	await tolerated('[settings] logoutWorker failed:', () => apiClient.logoutWorker());
	await tolerated('[settings] disconnect failed:', async () => {
		try {
			await disconnect();
		} catch (err) {
			// The session is still saved and comes back at the next start: say so.
			sayLogoutIncomplete(err);
			throw err;
		}
	});
	await navigate('/welcome', true);
}

/**
 * Deletes the account. Nothing local is touched before the server said yes;
 * the sign-out runs before the purge so that nothing it writes outlives it.
 * A sign-out that left the session saved is said, and nothing is purged:
 * the store and the credential-store copies stay together as they were.
 */
export async function deleteAccount(): Promise<void> {
	await apiClient.getInstance().delete('/api/account/me');
	await tolerated('[delete-account] logoutWorker failed:', () => apiClient.logoutWorker());
	let signedOut = true;
	await tolerated('[delete-account] disconnect failed:', async () => {
		try {
			await disconnect();
		} catch (err) {
			if (sayLogoutIncomplete(err)) signedOut = false;
			throw err;
		}
	});
	if (signedOut) {
		await tolerated('[delete-account] clearing the settings store failed:', () => settingsStore.clear());
		await tolerated('[delete-account] account_purge_local failed:', () => invoke('account_purge_local'));
	} else {
		console.warn('[delete-account] the sign-out left the session saved; the local data is kept');
	}
	await navigate('/onboarding');
}

export function deletionFailureText(err: unknown): string {
	const m = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
	return m && m.trim() !== '' ? m : 'Failed to reach the deletion endpoint.';
}
