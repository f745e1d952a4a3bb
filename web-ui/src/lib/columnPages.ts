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

export const devicesGuide: GuidePage[] = [
	{
		over: 'Step 1 of 2',
		title: 'Your fleet',
		text: 'Every device you paired is on this list and runs a node.',
		points: [
			'The icon colour tells its state: green is active, yellow was active a moment ago, red is offline.',
			'Uptime is its availability in the current weekly cycle; an offline device shows N/A.',
			'This marks the device you are using.'
		]
	},
	{
		over: 'Step 2 of 2',
		title: 'Open a device',
		text: `${Press} a device to see what you can do with it.`,
		points: [
			'View device details: its state, uptime, hardware and runtime.',
			'Copy ID for support: support asks for it.',
			'Set as staker: make it the device that stakes for your account.',
			'Delete device: removes it for good.'
		]
	},
	{
		over: 'Summary',
		title: 'Devices in short',
		points: ['Every paired device is here with its state and uptime.', `${Press} a device for its details and options.`, 'Deleting a device cannot be undone.']
	}
];

// The column pages live in a module of their own, free of the store, so a
// page that only lays out columns loads nothing else.
export * from './columnLayout';
