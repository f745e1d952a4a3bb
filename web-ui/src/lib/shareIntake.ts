import { get, writable } from 'svelte/store';
import { listen } from './bridge';
import { navigate } from './navigate';
import { checkPostLink, isOlderThanSince, MAX_LINKS, postLinkKey } from './postLinks';
import { getTasksClient, tasksErrorLine, type SharedFile, type SharedLink } from './tasksClient';
import { isAnswerTask, isSupportedTask, type TaskItem } from './taskRecords';

// Files and links the application holds as shared with it, taken into the
// interface and attached to an assignment's draft. The desktop application
// never shares anything, so here the intake runs once per start and finds [].

export const sharedFiles = writable<SharedFile[]>([]);
export const sharedLinks = writable<SharedLink[]>([]);
export const shareSentences = writable<{ assignmentId: string; sentences: string[] } | null>(null);

let intake: { path: string; stop: (() => void) | null; epoch: number } | null = null;
let epoch = 0;

export function startShareIntake(tasksPath: string): void {
	if (intake) return;
	const mine = { path: tasksPath, stop: null as (() => void) | null, epoch: ++epoch };
	intake = mine;
	void (async () => {
		try {
			const stop = await listen('tasks://shared', () => void takeShared());
			if (intake === mine) mine.stop = stop;
			else stop();
		} catch {
			console.warn('[tasks] share: no event listener');
		}
		await takeShared();
	})();
}

export function stopShareIntake(): void {
	if (!intake) return;
	intake.stop?.();
	intake = null;
	epoch++;
	sharedFiles.set([]);
	sharedLinks.set([]);
	shareSentences.set(null);
}

export async function takeShared(): Promise<void> {
	const mine = intake;
	if (!mine) return;
	let client;
	try {
		client = await getTasksClient();
	} catch {
		console.warn('[tasks] share: the host did not say what is waiting');
		return;
	}
	const [files, links] = await Promise.all([
		client.shareTake().catch(() => {
			console.warn('[tasks] share: the host did not say which files are waiting');
			return [] as SharedFile[];
		}),
		client.shareLinksTake().catch(() => {
			console.warn('[tasks] share: the host did not say which links are waiting');
			return [] as SharedLink[];
		})
	]);
	if (intake !== mine || mine.epoch !== epoch || (!files.length && !links.length)) return;
	if (files.length) sharedFiles.update((f) => [...f, ...files]);
	if (links.length) {
		sharedLinks.update((waiting) => {
			const keys = new Set(waiting.map((l) => postLinkKey(l.url)));
			const out = [...waiting];
			for (const l of links) {
				const k = postLinkKey(l.url);
				if (keys.has(k)) continue;
				keys.add(k);
				out.push(l);
			}
			return out;
		});
	}
	const here = typeof location !== 'undefined' ? location.pathname.replace(/\/+$/, '') || '/' : mine.path;
	if (here !== mine.path) await navigate(mine.path);
}

export const clearSharedFiles = () => sharedFiles.set([]);
export const clearSharedLinks = () => sharedLinks.set([]);

export async function discardSharedFiles(): Promise<void> {
	sharedFiles.set([]);
	try {
		await (await getTasksClient()).shareDiscard();
	} catch {
		console.warn('[tasks] share: discard failed');
	}
}

export function setShareSentences(assignmentId: string, sentences: string[]): void {
	shareSentences.set(sentences.length ? { assignmentId, sentences } : null);
}
export const clearShareSentences = () => shareSentences.set(null);

// ---- choosing and attaching, for the list page ---------------------------------

export type TargetChoice = { kind: 'none' } | { kind: 'no_files' } | { kind: 'no_links' } | { kind: 'one'; target: TaskItem } | { kind: 'choose'; targets: TaskItem[] };

export function shareTargets(active: TaskItem[]): { files: TargetChoice; links: TargetChoice } {
	const supported = active.filter(isSupportedTask);
	const pick = (targets: TaskItem[], none: 'no_files' | 'no_links'): TargetChoice => {
		if (!active.length) return { kind: 'none' };
		if (!targets.length) return { kind: none };
		return targets.length === 1 ? { kind: 'one', target: targets[0] } : { kind: 'choose', targets };
	};
	return {
		files: pick(
			supported.filter((t) => (t.max_files ?? 0) >= 1),
			'no_files'
		),
		links: pick(
			supported.filter((t) => !isAnswerTask(t) && (t.max_links ?? 0) >= 1),
			'no_links'
		)
	};
}

export const SHARE_WORDS = {
	takeFirstFiles: 'Take a task first, then share the screenshot again.',
	takeFirstLinks: 'Take a task first, then share the link again.',
	full: 'Your task is full.',
	old: 'Too old for this task.',
	already: 'Already in your task.',
	linksOnly: 'This task takes links only.',
	shotsOnly: 'This task takes screenshots only.',
	added: 'Added to your task.'
};

export interface MergeResult {
	links: string[];
	added: number;
	already: boolean;
	old: boolean;
	full: boolean;
}

/** Shared addresses merged after the draft's links, each post once, up to the task's ceiling. */
export function mergeLinks(existing: string[], shared: string[], target: Pick<TaskItem, 'max_links' | 'links_since'>): MergeResult {
	const ceiling = Math.min(MAX_LINKS, target.max_links !== undefined && target.max_links >= 1 ? Math.floor(target.max_links) : MAX_LINKS);
	const out = existing.slice();
	const have = new Set(existing.map(postLinkKey));
	const seen = new Set<string>();
	const r: MergeResult = { links: out, added: 0, already: false, old: false, full: false };
	for (const raw of shared) {
		let link: string;
		try {
			link = checkPostLink(raw);
		} catch {
			continue;
		}
		const key = postLinkKey(link);
		if (seen.has(key)) continue;
		seen.add(key);
		if (have.has(key)) r.already = true;
		else if (isOlderThanSince(link, target.links_since)) r.old = true;
		else if (out.length >= ceiling) r.full = true;
		else {
			out.push(link);
			have.add(key);
			r.added++;
		}
	}
	return r;
}

export interface Notes {
	full?: boolean;
	old?: boolean;
	already?: boolean;
	linksOnly?: boolean;
	shotsOnly?: boolean;
}

export function shareNotes(n: Notes, added: boolean): string[] {
	const out: string[] = [];
	if (n.full) out.push(SHARE_WORDS.full);
	if (n.old) out.push(SHARE_WORDS.old);
	if (n.already) out.push(SHARE_WORDS.already);
	if (n.linksOnly) out.push(SHARE_WORDS.linksOnly);
	if (n.shotsOnly) out.push(SHARE_WORDS.shotsOnly);
	if (out.length && added) out.unshift(SHARE_WORDS.added);
	return out;
}

export interface AttachOutcome {
	notes: string[];
	errors: string[];
	open: string | null;
}

/** Attaches the waiting items to the chosen targets; one attach at a time (the page guards it). */
export async function attachShared(fileTarget: TaskItem | null, linkTarget: TaskItem | null, before: string[] = [], notes: Notes = {}): Promise<AttachOutcome> {
	shareSentences.set(null);
	const client = await getTasksClient();
	const errors: string[] = [];
	let filesAdded = 0;
	let linksAdded = 0;
	let linksMerged = false;
	const files = get(sharedFiles);
	if (fileTarget && files.length) {
		try {
			const count = fileTarget.max_files === undefined ? 0 : (await client.draftList(fileTarget.assignment_id)).length;
			const room = fileTarget.max_files === undefined ? files.length : Math.max(0, Math.floor(fileTarget.max_files) - count);
			const ids = files.slice(0, room).map((f) => f.id);
			if (files.length > room) notes.full = true;
			if (ids.length) {
				const r = await client.shareAttach(fileTarget.assignment_id, ids, fileTarget.file_types);
				filesAdded += r.added.length;
				for (const f of r.failed) {
					if (f.code === 'DUPLICATE_FILE') notes.already = true;
					else errors.push(tasksErrorLine(f));
				}
			}
			if (files.length > room) await discardSharedFiles();
		} catch (e) {
			errors.push(tasksErrorLine(e));
		}
		sharedFiles.set([]);
	}
	const links = get(sharedLinks);
	if (linkTarget && links.length) {
		sharedLinks.set([]);
		try {
			const existing = await client.draftLinks(linkTarget.assignment_id);
			const m = mergeLinks(
				existing,
				links.map((l) => l.url),
				linkTarget
			);
			if (m.added) await client.draftSetLinks(linkTarget.assignment_id, m.links);
			linksAdded = m.added;
			linksMerged = true;
			if (m.already) notes.already = true;
			if (m.old) notes.old = true;
			if (m.full) notes.full = true;
		} catch (e) {
			errors.push(tasksErrorLine(e));
		}
	}
	const lines = [...before, ...shareNotes(notes, filesAdded + linksAdded > 0)];
	let open: string | null = null;
	if (fileTarget && filesAdded > 0) open = fileTarget.assignment_id;
	else if (linkTarget && linksMerged) open = linkTarget.assignment_id;
	else if (!errors.length) open = linkTarget?.assignment_id ?? fileTarget?.assignment_id ?? null;
	const takeFirst = before.some((b) => b === SHARE_WORDS.takeFirstFiles || b === SHARE_WORDS.takeFirstLinks);
	if (open && !takeFirst) {
		setShareSentences(open, lines);
		return { notes: lines, errors, open };
	}
	return { notes: lines, errors, open: null };
}
