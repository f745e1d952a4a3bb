import { errorText } from '../bridge';

// The Start/Stop button's words and the words of a refused Start.

export const LONG_BUSY_MS = 1200;
export const COOLDOWN_MS = 1500;
export const TIP_MS = 7000;

export const UNCHECKED_WORDS =
	"This node was started here without checking whether it is also running in your browser: this server can't answer that yet. If it is, stop it there.";
export const YIELDED_NOTE = 'Running in your browser. Resumes here when it stops.';
export const ELSEWHERE_NOTE = 'Running in your browser, not on this computer';
export const PAIR_AGAIN_TIP = 'Pair this device again.';

export const TAKE_OVER = {
	title: 'Move the node to this computer?',
	message:
		'Your node is currently running in your browser. Moving it here will finish the work in progress there and continue on this computer. You can move it back at any time.',
	confirm: 'Move it here',
	cancel: 'Leave it in the browser'
};

export const MOBILE_DATA = {
	title: 'Continue on mobile data?',
	message:
		"You're currently on mobile data, but your network preference is Wi-Fi only. Starting the node will allow mobile data usage and may consume your data plan. You can switch back to Wi-Fi only in Settings at any time.",
	confirm: 'Continue',
	cancel: 'Cancel'
};

export interface ButtonFacts {
	action: 'start' | 'stop' | null;
	longBusy: boolean;
	unknown: boolean;
	yielding: boolean;
	elsewhere: boolean;
	on: boolean;
	running: boolean;
}

/** The visible label (null: three animated dots) and the accessible name. */
export function buttonWords(f: ButtonFacts): { label: string | null; name: string } {
	const name = f.yielding ? 'Handing over…' : f.elsewhere ? 'Take over' : f.running ? 'Stop node' : 'Start node';
	if (f.action === 'stop' || f.longBusy || f.unknown) return { label: null, name };
	const label = f.yielding ? 'Handing over…' : f.elsewhere ? 'Take over' : f.on ? 'Stop node' : 'Start node';
	return { label, name };
}

export type Refusal = { kind: 'none' } | { kind: 'tip'; text: string } | { kind: 'words'; text: string };

export function startRefusalFor(err: unknown): Refusal {
	const message = errorText(err);
	const m = message.toLowerCase();
	if (m.includes('bundle entry not found')) return { kind: 'none' };
	if (m.includes('removed from the account')) return { kind: 'tip', text: PAIR_AGAIN_TIP };
	if (m.includes('envelope expired') || m.includes('envelope rejected')) {
		return { kind: 'words', text: 'Your node package is being refreshed: this takes a few seconds after the app starts. Try again in a moment.' };
	}
	if (m.includes('no compute bundle installed')) {
		return { kind: 'words', text: 'Your node package has not arrived yet. It downloads automatically, so try again shortly.' };
	}
	if (m.includes('asset-sync not initialised')) return { kind: 'words', text: 'The app is still connecting. Give it a few seconds and try again.' };
	const rest = message.replace(/^\s*compute_user_start:\s*/i, '').trim();
	return { kind: 'words', text: rest === '' ? 'Could not start your node. Please try again.' : `Could not start your node: ${rest}` };
}

/** The status note above the button. */
export function statusNote(pauseReasonText: string | null, paused: boolean, yielded: boolean, elsewhere: boolean): string | null {
	if (paused && pauseReasonText) return `Paused: ${pauseReasonText}`;
	if (yielded) return YIELDED_NOTE;
	if (elsewhere) return ELSEWHERE_NOTE;
	return null;
}
