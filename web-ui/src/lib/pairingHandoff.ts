import { writable, get } from 'svelte/store';

// Hands a pairing code from a deep link to the pair page, and remembers the
// codes already spent so a replayed link cannot pair twice.

const SPENT_KEY = 'quelvo.pairing.consumedCodes';
const SPENT_LIMIT = 20;

export const pendingPairingCode = writable<string | null>(null);

/** Answers the held code and clears it. */
export function consumePendingPairingCode(): string | null {
	const code = get(pendingPairingCode);
	pendingPairingCode.set(null);
	return code;
}

function spentCodes(): string[] {
	try {
		const raw = localStorage.getItem(SPENT_KEY);
		const list: unknown = raw ? JSON.parse(raw) : [];
		return Array.isArray(list) ? list.filter((c): c is string => typeof c === 'string') : [];
	} catch {
		return [];
	}
}

/** Codes compare without spaces and dashes, whatever their case. */
const sameCode = (a: string, b: string) => a.replace(/[\s-]/g, '').toUpperCase() === b.replace(/[\s-]/g, '').toUpperCase();

export function markCodeConsumed(code: string): void {
	const codes = spentCodes().filter((c) => !sameCode(c, code));
	codes.push(code);
	try {
		localStorage.setItem(SPENT_KEY, JSON.stringify(codes.slice(-SPENT_LIMIT)));
	} catch {
		// storage full or missing: the code is simply not remembered
	}
}

export function wasCodeConsumed(code: string): boolean {
	return spentCodes().some((c) => sameCode(c, code));
}
