import { getItem, setItem } from './sessionStore';

// Guides: short paged explanations that open by themselves once.

export interface GuidePage {
	over: string;
	title: string;
	text?: string;
	points?: string[];
}

export const press = 'press';
export const Press = 'Press';

const KEYS: Record<string, string> = { devices: 'devices.guideSeen', tasks: 'tasks.guideSeen' };
const seenThisRun = new Set<string>();

export async function hasSeenGuide(name: string): Promise<boolean> {
	if (seenThisRun.has(name)) return true;
	const key = KEYS[name];
	if (!key) return false;
	try {
		return (await getItem<boolean>(key)) === true;
	} catch {
		return false;
	}
}

export async function markGuideSeen(name: string): Promise<void> {
	seenThisRun.add(name);
	const key = KEYS[name];
	if (!key) return;
	try {
		await setItem(key, true);
	} catch (err) {
		console.warn('[tutorial] could not persist that it was seen:', err);
	}
}
