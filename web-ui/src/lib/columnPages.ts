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

// ---- column pages -------------------------------------------------------------------
// On a wide window a long list is cut into columns of one height, the first
// ending at the floor and the whole list fitting into `pages` columns.

export interface ColumnOptions {
	query: string;
	box?: string | null;
	item: string;
	floor: (el: HTMLElement) => number;
	pages?: number;
	card?: string;
	dropLine?: boolean;
}

interface Measure {
	at: number;
	foot: number;
	head: number;
	lead: number;
}

const px = (v: string) => Number.parseFloat(v) || 0;

/** One layout pass; exported for tests. */
export function layoutColumns(el: HTMLElement, opts: ColumnOptions, matches: boolean): void {
	const c = (opts.box ? el.querySelector<HTMLElement>(opts.box) : null) ?? el;
	c.style.removeProperty('--page-height');
	c.style.removeProperty('--column-lead');
	const items = Array.from(c.querySelectorAll<HTMLElement>(opts.item));
	for (const it of items) it.removeAttribute('data-column-top');
	if (!matches) return;
	const k = Math.max(2, Math.round(opts.pages ?? 2));
	const rect = c.getBoundingClientRect();
	const top = rect.top;
	const height = rect.height;
	const room = opts.floor(el) - (top + window.scrollY);
	if (room <= 0 || height <= room || items.length === 0) return;
	const m: Measure[] = items.map((it, i) => {
		const r = it.getBoundingClientRect();
		let foot = 0;
		let head = 0;
		const card = opts.card ? it.closest<HTMLElement>(opts.card) : null;
		const next = items[i + 1];
		if (card && next && card.contains(next)) {
			const cs = getComputedStyle(card);
			foot = px(cs.paddingBottom) + px(cs.borderBottomWidth);
			head = px(cs.paddingTop) + px(cs.borderTopWidth);
		}
		const lead = opts.dropLine && next ? px(getComputedStyle(next).borderTopWidth) : 0;
		return { at: r.bottom - top, foot, head, lead };
	});
	const p = px(getComputedStyle(c).paddingTop);
	const fits = (ci: number): boolean => {
		const h = m[ci].at + m[ci].foot - p;
		let b = ci;
		for (let col = 2; col <= k; col++) {
			const s = m[b].head - m[b].lead;
			if (s + (height - m[b].at) <= h) return true;
			let run = -1;
			for (let j = b + 1; j < m.length; j++) {
				if (s + (m[j].at - m[b].at) + m[j].foot <= h) run = j;
				else break;
			}
			if (run < 0) return false;
			b = run;
		}
		return false;
	};
	let last = -1;
	m.forEach((x, i) => {
		if (x.at + x.foot <= room) last = i;
	});
	let chosen = -1;
	if (last >= 0 && fits(last)) chosen = last;
	else for (let j = Math.max(last, 0); j < m.length && chosen < 0; j++) if (fits(j)) chosen = j;
	if (chosen < 0) return;
	c.style.setProperty('--page-height', `${Math.ceil(m[chosen].at + m[chosen].foot)}px`);
	for (let round = 0; round < 4; round++) {
		let changed = false;
		let prevRight: number | null = null;
		for (const it of items) {
			const r = it.getBoundingClientRect();
			if (r.height === 0) continue;
			const starts = prevRight !== null && r.left > prevRight - 1;
			if (starts !== it.hasAttribute('data-column-top')) {
				changed = true;
				if (starts) it.setAttribute('data-column-top', '');
				else it.removeAttribute('data-column-top');
			}
			prevRight = r.right;
		}
		if (!changed) break;
	}
}

export function paginateColumns(el: HTMLElement, options: ColumnOptions) {
	if (typeof ResizeObserver === 'undefined' || typeof MutationObserver === 'undefined') return { update() {}, destroy() {} };
	let opts = options;
	let mq = window.matchMedia(opts.query);
	let frame = 0;
	const schedule = () => {
		if (frame) cancelAnimationFrame(frame);
		frame = requestAnimationFrame(() => {
			frame = 0;
			layoutColumns(el, opts, mq.matches);
		});
	};
	const sizes = new ResizeObserver(schedule);
	sizes.observe(el);
	sizes.observe(document.body);
	const changes = new MutationObserver(schedule);
	changes.observe(el, { childList: true, subtree: true });
	mq.addEventListener('change', schedule);
	window.addEventListener('resize', schedule);
	schedule();
	return {
		update(next: ColumnOptions) {
			if (next.query !== opts.query) {
				mq.removeEventListener('change', schedule);
				mq = window.matchMedia(next.query);
				mq.addEventListener('change', schedule);
			}
			opts = next;
			schedule();
		},
		destroy() {
			if (frame) cancelAnimationFrame(frame);
			sizes.disconnect();
			changes.disconnect();
			mq.removeEventListener('change', schedule);
			window.removeEventListener('resize', schedule);
			layoutColumns(el, opts, false);
		}
	};
}
