import type { GuidePage } from '../columnPages';
import { Press } from '../columnPages';
import { baseUrls } from '../settings';
import { CYCLE_WORDS } from '../reveal';

export const EPOCH_TIP = 'Epoch is the settlement period: your node\'s work is counted and settled epoch by epoch.';
export const EPOCH_STALLED_TIP = 'No connection to the network right now, so the clock is paused until your node reconnects.';
export const UPTIME_TIP = 'Uptime is this device\'s availability to run tasks, measured over the current weekly cycle.';
export const UPTIME_CYCLE_TIP = `The cycle resets every ${CYCLE_WORDS}.`;

export const liteNodeGuide: GuidePage[] = [
	{
		over: 'Step 1 of 3',
		title: 'What Lite node is',
		text: 'Lite node is this computer working for decentralized AI. While it runs, it takes on work from the network and your device earns for it.'
	},
	{
		over: 'Step 2 of 3',
		title: 'Start and stop',
		text: `${Press} Start node to put this computer to work and Stop node to end it.`,
		points: [
			'The picture over the button is the link to mother node.',
			'Light moves along it while the node is connected.',
			'It turns yellow while the link is renewed.',
			'It is cut and grey while the node is stopped.'
		]
	},
	{ over: 'Step 3 of 3', title: 'Epoch and Uptime', points: [EPOCH_TIP, `${UPTIME_TIP} ${UPTIME_CYCLE_TIP}`] },
	{
		over: 'Summary',
		title: 'Lite node in short',
		points: ['Start node puts this computer to work; Stop node ends it.', 'The rings show the epoch and your weekly uptime.', 'Keep the node running: the longer it runs, the higher its uptime.']
	}
];

export const motherNodeGuide: GuidePage[] = [
	{
		over: 'Step 1 of 2',
		title: 'What mother node is',
		text: `Mother node is the Quelvo web app at ${baseUrls.webApp}. Your account and every device you paired live there.`
	},
	{
		over: 'Step 2 of 2',
		title: 'What it does',
		points: [
			'It gives a new device its pairing code.',
			'It shows every device with its state and uptime.',
			'You withdraw your earnings from the subwallet there.',
			'It can run a node in your browser.'
		]
	},
	{
		over: 'Summary',
		title: 'Mother node in short',
		points: [`${Press} the arrow at the end of the heading to open it.`, 'An unpaired device has Pair device under the heading.']
	}
];
