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

export const tasksGuide: GuidePage[] = [
	{
		over: 'Step 1 of 3',
		title: 'What a task is',
		text: 'A task asks you to look at a public profile or post and send what it shows: screenshots, links or a short answer. The answers are used for analysis.',
		points: [
			`Take a task from the list, or ${press} First available to take the first one you can.`,
			'The number beside a task is its priority in points.',
			'Once you take a task, its time starts.'
		]
	},
	{
		over: 'Step 2 of 3',
		title: "Capture only what's asked",
		text: 'Open the profile or post from the task and take screenshots of it. Their text is read on this device. Crop each one to what the task points to.',
		points: [
			'Show the post or profile the task names, not another one.',
			'Keep the name of the profile in the picture.',
			'Leave out your own messages, notifications and other apps.',
			'No private conversations or details of other people.',
			'One clear, readable screenshot is better than several blurry ones.'
		]
	},
	{
		over: 'Step 3 of 3',
		title: 'Add and send',
		text: `Add the screenshots and answers, then ${press} Submit. The post is checked to be by the named profile.`,
		points: [
			'Leave task takes you back to the list and keeps what you added.',
			'Giving a task up returns it, and it cannot be taken again.',
			'Send before the time runs out, or the task is lost.'
		]
	},
	{
		over: 'Summary',
		title: 'Quality matters most',
		points: ['Send only what the task asks for.', 'Check that every screenshot is sharp and shows the right profile.', 'A careful answer counts more than a fast one.']
	}
];

// The column pages live in a module of their own, free of the store, so a
// page that only lays out columns loads nothing else.
export * from './columnLayout';
