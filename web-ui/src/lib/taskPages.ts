// The rules behind the tasks pages that need no page to run: words, checks
// and small state machines, so the pages only wire them to the view.

import { formatDuration, nextTaskText, msUntil, parseTime, type Presence } from './tasksStore';
import { isCommentsTask, isLinksTask, isPostTask, taskOpenKind, type EmptyState, type Reason, type TaskItem, type TaskProgress, type TaskQuestion, type TasksList } from './taskRecords';

// ---- the list -------------------------------------------------------------------

export type ListState = 'loading' | 'ready' | 'soon' | 'error';

export function listPageState(status: { configured: boolean } | null, snapshot: TasksList | null, error: unknown): ListState {
	if (status === null) return 'loading';
	if (!status.configured) return 'soon';
	if (snapshot) return snapshot.enabled ? 'ready' : 'soon';
	return error ? 'error' : 'loading';
}

export type Cell = 'lit' | 'waiting' | 'empty';

export function progressCells(p: TaskProgress | undefined): { value: number; limit: number | null; cells: Cell[] } {
	const value = p && p.value > 0 ? Math.floor(p.value) : 0;
	const limit = p?.limit_withheld ? null : p?.limit === undefined || p.limit < 1 ? 20 : p.limit;
	if (limit === null || limit > 20) return { value, limit, cells: [] };
	const lit = Math.min(value, limit);
	const waiting = Math.min(p?.pending ?? 0, limit - lit);
	const cells: Cell[] = [];
	for (let i = 0; i < limit; i++) cells.push(i < lit ? 'lit' : i < lit + waiting ? 'waiting' : 'empty');
	return { value, limit, cells };
}

/** Hue 47 → 164 along the bar, a little greyer and darker towards the middle. */
export function cellColour(i: number, count: number): string {
	const t = count <= 1 ? 0 : i / (count - 1);
	const bow = Math.sin(Math.PI * t);
	const h = 47 + (164 - 47) * t;
	const sat = 100 + (86 - 100) * t - 18 * bow;
	const light = 66 + (59 - 66) * t - 4 * bow;
	return `hsl(${h.toFixed(1)} ${sat.toFixed(1)}% ${light.toFixed(1)}%)`;
}

export function emptyNoteWords(
	snapshot: TasksList,
	nowMs: number | null,
	askedAs: Presence | null,
	loading: boolean
): string {
	const empty: EmptyState | undefined = snapshot.empty;
	if (empty?.reason === 'waiting' && empty.next_at !== undefined) {
		const ms = msUntil(empty.next_at, nowMs ?? Date.now());
		if (ms !== null) return nextTaskText(ms);
	}
	const status = snapshot.status_text?.trim();
	if (status) return status;
	switch (empty?.reason) {
		case 'none':
		case 'not_for_you':
			return 'All caught up';
		case 'active_limit':
			return 'One task at a time';
		case 'weekly_limit':
			return "That's all for this week.";
		case 'waiting':
			return nextTaskText(0);
	}
	if (snapshot.tasks_waiting && !empty && askedAs !== null && askedAs !== 'screen' && !loading) return 'Tasks are waiting — touch to see them';
	return 'No tasks right now. New ones will show up here.';
}

export function challengeLine(p: TaskProgress | undefined): string {
	const cells = progressCells(p);
	if (cells.limit === null) return p?.goal_text ?? '';
	const period = p?.period_seconds ?? 14400;
	const n = cells.limit;
	const span = period % 3600 === 0 ? `${period / 3600} hour${period === 3600 ? '' : 's'}` : `${Math.round(period / 60)} minute${period === 60 ? '' : 's'}`;
	return `Challenge: complete ${n} task${n === 1 ? '' : 's'} in ${span}!`;
}

export const BAR_TIP = 'A blinking cell is a task waiting for confirmation. A lit cell is a confirmed task.';
export const CLOCK_NOT_STARTED = 'The clock starts when you finish your first task.';

// ---- the period timer --------------------------------------------------------

export type PeriodReading = { paused: true; leftMs: number } | { paused: false; endMs: number } | null;

export interface PeriodTimer {
	said: PeriodReading;
	saidAt: number | null;
	leftMs: number | null;
	stands: boolean;
}

export const NO_TIMER: PeriodTimer = { said: null, saidAt: null, leftMs: null, stands: true };

export function periodReading(p: TaskProgress | undefined, serverNowText: string | undefined): PeriodReading {
	if (!p) return null;
	if (p.period_paused) return p.remaining_seconds !== undefined ? { paused: true, leftMs: p.remaining_seconds * 1000 } : null;
	const now = parseTime(serverNowText);
	if (now !== null && p.remaining_seconds !== undefined) return { paused: false, endMs: now + p.remaining_seconds * 1000 };
	const resets = parseTime(p.resets_at);
	return resets !== null ? { paused: false, endMs: resets } : null;
}

const leftOf = (r: PeriodReading, t: number | null): number | null => {
	if (!r) return null;
	if (r.paused) return r.leftMs;
	return t === null ? null : r.endMs - t;
};
const sameReading = (a: PeriodReading, b: PeriodReading) => JSON.stringify(a) === JSON.stringify(b);

/** One step of the period timer: a new reading at server time t against the timer as it stands. */
export function stepPeriodTimer(old: PeriodTimer, reading: PeriodReading, t: number | null): PeriodTimer {
	const newLeft = leftOf(reading, t);
	if (!reading || newLeft === null || newLeft <= 0) return { ...NO_TIMER };
	const whole = (): PeriodTimer => ({ said: reading, saidAt: t, leftMs: newLeft, stands: reading.paused });
	const oldLeftNow = leftOf(old.said, t);
	if (old.said === null || old.leftMs === null || t === null || old.saidAt === null || oldLeftNow === null || oldLeftNow <= 0) return whole();
	const shown = old.said.paused ? old.leftMs : Math.min(old.leftMs, oldLeftNow);
	const changed = !sameReading(old.said, reading);
	if (changed) {
		const allowance = 60_000 + (old.said.paused ? 0 : t - old.saidAt);
		if (newLeft - shown > allowance) return whole();
	}
	return {
		said: reading,
		saidAt: changed ? t : old.saidAt,
		leftMs: Math.max(0, Math.min(shown, newLeft)),
		stands: reading.paused
	};
}

export function clockFigure(ms: number): string {
	const sec = Math.max(0, Math.floor(ms / 1000));
	const h = Math.floor(sec / 3600);
	const m = Math.floor((sec % 3600) / 60);
	return `${h}:${String(m).padStart(2, '0')}:${String(sec % 60).padStart(2, '0')}`;
}

export function countTip(p: TaskProgress | undefined, timer: PeriodTimer): string[] {
	const lines: string[] = [];
	const challenge = challengeLine(p);
	if (challenge) lines.push(challenge);
	lines.push(timer.said && timer.leftMs !== null ? `${formatDuration(timer.leftMs)} left` : CLOCK_NOT_STARTED);
	return lines;
}

export const pointsText = (dz: number | undefined) => (dz === undefined ? '' : `${Math.floor(dz / 10)}.${dz % 10}`);

// ---- the detail page: words by type ---------------------------------------------

export interface TaskWords {
	goal: string;
	captureTitle: string;
	captureText: string;
	answerTitle: string;
	addTitle: string;
	linksTitle: string;
	points: Record<'capture' | 'add' | 'links', string[]>;
}

export function taskWords(task: TaskItem, o: { card: boolean; since: string; desktop: boolean }): TaskWords {
	const who = task.profile_label?.trim() || 'this profile';
	const place = taskOpenKind(task) === 'post' ? 'post' : 'profile';
	const { card, since } = o;
	const w: TaskWords = { goal: '', captureTitle: '', captureText: '', answerTitle: '', addTitle: '', linksTitle: '', points: { capture: [], add: [], links: [] } };
	if (isLinksTask(task)) {
		w.goal = since ? `Open the profile below and find posts published since ${since}.` : 'Open the profile below and find its new posts.';
		w.captureTitle = 'Find the posts';
		w.captureText = since ? 'Look through its posts, from the newest down to that date.' : 'Look through its newest posts.';
		w.linksTitle = card ? 'Add a link to each post you find.' : o.desktop ? 'Add their links' : 'Post links';
		if (!card && since) w.points.capture = ['A pinned post counts only if it was published after that date.'];
		if (!card) w.points.links = [task.max_links !== undefined ? `Up to ${task.max_links} links, each post once.` : 'Each post once.'];
	} else if (isPostTask(task)) {
		const comments = isCommentsTask(task);
		w.goal = `Open the post below and confirm it's by ${who}.`;
		w.captureTitle = 'Take the screenshot';
		w.captureText = comments
			? 'Scroll down to the comments. The screenshot shows their first screen, with replies collapsed.'
			: "The screenshot shows the post's author, date and full text.";
		w.addTitle = card
			? comments
				? 'Screenshot the first screen of comments. No translations, replies collapsed.'
				: 'Screenshot only this post. Author, date and full text, no translations.'
			: 'Add the screenshot';
		if (!card) {
			w.points.capture = comments
				? ['Nothing else in the frame: no other posts, menus or notifications.', 'Keep the comments in their original language.']
				: [
						'Nothing else in the frame: no other posts, comments, menus or notifications.',
						'Keep the post in its original language.',
						...((task.max_files ?? 0) > 1 ? ['Longer than the screen? Scroll and take the rest in further screenshots.'] : [])
					];
		}
	} else {
		w.goal = `Open the ${place} below and answer one question.`;
		w.answerTitle = card && task.question ? task.question.text : 'Answer the question';
		w.addTitle = card ? 'Screenshot the part that shows your answer.' : `Add a screenshot of the ${place}`;
		if (!card && task.question) {
			w.points.add = [
				task.question.kind === 'date' ? 'Show the date clearly.' : task.question.kind === 'number' ? 'Show what you counted.' : 'Show what your answer is based on.'
			];
		}
	}
	return w;
}

export function subjectOf(task: TaskItem, url: string | null): { name: string; link: string; site: string } | null {
	if (!url) return null;
	const u = new URL(url);
	const host = u.hostname;
	const site = host.startsWith('www.') && host.slice(4).includes('.') ? host.slice(4) : host;
	const link = `${host.replace(/^www\./, '')}${u.pathname}${u.search}`.replace(/\/+$/, '');
	return { name: task.profile_label?.trim() || site, link, site };
}

export function siteOfLink(url: string | undefined): string {
	if (!url) return '';
	try {
		const host = new URL(url).hostname;
		return host.startsWith('www.') && host.slice(4).includes('.') ? host.slice(4) : host;
	} catch {
		return '';
	}
}

// ---- the draft queue ---------------------------------------------------------

export interface DraftQueue {
	run<T>(op: () => Promise<T>): Promise<T>;
	pending(): number;
}

/** One operation after another; a failure reaches its caller but not the next operation. */
export function createDraftQueue(onChange: (busy: boolean) => void = () => {}): DraftQueue {
	let tail: Promise<unknown> = Promise.resolve();
	let pending = 0;
	return {
		run<T>(op: () => Promise<T>): Promise<T> {
			pending++;
			onChange(true);
			const entry = tail.then(op).finally(() => {
				pending--;
				onChange(pending > 0);
			});
			tail = entry.catch(() => {});
			return entry;
		},
		pending: () => pending
	};
}

// ---- screenshots --------------------------------------------------------------

export const DEFAULT_ACCEPT = 'image/png,image/jpeg,image/webp,image/heic,image/heif';
export const SIZE_CAP = 26214400;
const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/jpg', 'image/pjpeg', 'image/webp', 'image/heic', 'image/heif', 'image/heic-sequence', 'image/heif-sequence']);
const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'jpe', 'webp', 'heic', 'heif']);
const TYPE_NAMES: Record<string, string> = { 'image/png': 'PNG', 'image/jpeg': 'JPEG', 'image/webp': 'WebP', 'image/heic': 'HEIC' };

export function acceptList(fileTypes: string[] | undefined): string {
	if (!fileTypes?.length) return DEFAULT_ACCEPT;
	return fileTypes.map((t) => (t === 'image/heic' ? 'image/heic,image/heif' : t)).join(',');
}

export const countText = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function sizeText(bytes: number): string {
	if (bytes >= 1048576) {
		const mb = Math.round((bytes / 1048576) * 10) / 10;
		return `${Number.isInteger(mb) ? mb.toFixed(0) : mb.toFixed(1)} MB`;
	}
	return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

export function fileTypesText(types: string[] | undefined): string {
	const names = (types?.length ? types : Object.keys(TYPE_NAMES)).map((t) => TYPE_NAMES[t] ?? t);
	return names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} or ${names[names.length - 1]}`;
}

export function addHint(task: Pick<TaskItem, 'file_types' | 'max_files'>): string {
	const types = fileTypesText(task.file_types);
	return task.max_files !== undefined ? `${types} · up to ${countText(task.max_files, 'file')}` : types;
}

export function proofText(n: number | undefined): string {
	if (n === undefined || n < 1) return 'Add a screenshot that shows this, then send.';
	return n === 1 ? 'Add one screenshot that shows this, then send.' : `Add ${n} screenshots that show this, then send.`;
}

export function filesProblem(count: number, task: Pick<TaskItem, 'min_files' | 'min_proof_files' | 'max_files'>, outcome: 'captured' | 'nothing_to_capture'): string | null {
	const min = outcome === 'nothing_to_capture' ? task.min_proof_files : task.min_files;
	if (min !== undefined && count < min) return outcome === 'nothing_to_capture' ? proofText(min) : `Add at least ${countText(min, 'screenshot')} to send.`;
	if (task.max_files !== undefined && count > task.max_files) {
		return `This task takes up to ${countText(task.max_files, 'screenshot')}. Remove ${count - task.max_files}.`;
	}
	return null;
}

export function extensionOf(name: string): string | null {
	const at = name.lastIndexOf('.');
	if (at < 0) return null;
	const ext = name.slice(at + 1).toLowerCase();
	return /^[a-z][a-z0-9]{0,4}$/.test(ext) ? ext : null;
}

export function isImageFile(f: { name: string; type: string }): boolean {
	const type = f.type.toLowerCase();
	const ext = extensionOf(f.name);
	if (IMAGE_TYPES.has(type)) return true;
	if (ext !== null && IMAGE_EXTS.has(ext)) return true;
	return (type === '' || type === 'application/octet-stream') && ext === null;
}

export interface FileCheck<F> {
	accepted: F[];
	rejected: { file: F; code: string; message: string }[];
}

/** The checks made before any byte is sent, in the order the files were given. */
export function checkFiles<F extends { name: string; type: string; size: number }>(
	files: F[],
	task: Pick<TaskItem, 'file_types' | 'max_files' | 'max_file_bytes'>,
	currentCount: number
): FileCheck<F> {
	const cap = task.max_file_bytes !== undefined && task.max_file_bytes < SIZE_CAP ? task.max_file_bytes : SIZE_CAP;
	const out: FileCheck<F> = { accepted: [], rejected: [] };
	for (const file of files) {
		if (file.size === 0 || !isImageFile(file)) {
			out.rejected.push(
				task.file_types?.length
					? { file, code: 'FILE_TYPE_NOT_TAKEN', message: `This task takes ${fileTypesText(task.file_types)} screenshots.` }
					: { file, code: 'UNSUPPORTED_FILE_TYPE', message: 'Only PNG, JPEG, WebP or HEIC images can be added.' }
			);
		} else if (file.size > cap) {
			out.rejected.push({ file, code: 'FILE_TOO_LARGE', message: `This file is larger than ${sizeText(cap)}.` });
		} else if (task.max_files !== undefined && currentCount + out.accepted.length >= task.max_files) {
			out.rejected.push({ file, code: 'TOO_MANY_FILES', message: `This task takes up to ${countText(task.max_files, 'screenshot')}.` });
		} else out.accepted.push(file);
	}
	return out;
}

/** The crop's output type: the source's own when allowed, else the first allowed of the three. */
export function cropOutputType(source: string, fileTypes: string[] | undefined): string | null {
	const three = ['image/png', 'image/jpeg', 'image/webp'];
	const allowed = (t: string) => !fileTypes?.length || fileTypes.includes(t);
	if (three.includes(source) && allowed(source)) return source;
	return three.find(allowed) ?? null;
}

// ---- answers ----------------------------------------------------------------

export function normaliseAnswer(q: TaskQuestion | undefined, text: string): string {
	const t = text.trim();
	if (q?.kind === 'number' && /^\d+$/.test(t)) return t.replace(/^0+(?=\d)/, '');
	return t;
}

export function answerProblem(q: TaskQuestion | undefined, text: string): string | null {
	if (!q) return null;
	if (q.kind === 'number') {
		if (text === '') return 'Enter a number to send.';
		if (!/^\d+$/.test(text)) return 'Enter a whole number, digits only.';
		if (text.length > 32) return 'This number is too long.';
		return null;
	}
	if (q.kind === 'date') {
		if (text === '') return 'Choose a date to send.';
		return /^\d{4}-\d{2}-\d{2}$/.test(text) ? null : 'Choose a date.';
	}
	if (text === '') return 'Choose an answer to send.';
	return q.choices.some((c) => c.id === text) ? null : 'Choose one of the answers.';
}

export function answerReadiness(
	q: TaskQuestion | undefined,
	field: string,
	stored: string,
	busy: boolean,
	answerError: string
): { ready: boolean; blocker: string | null } {
	if (!q) return { ready: true, blocker: null };
	const norm = normaliseAnswer(q, field);
	const problem = answerProblem(q, norm);
	if (problem) return { ready: false, blocker: problem };
	if (busy) return { ready: false, blocker: null };
	if (stored !== norm) return { ready: false, blocker: answerError || 'Saving your answer…' };
	return { ready: true, blocker: null };
}

export function rangeWords(q: TaskQuestion | undefined): string | null {
	if (q?.kind !== 'number') return null;
	if (q.min !== undefined && q.max !== undefined) return `From ${q.min} to ${q.max}.`;
	if (q.min !== undefined) return `${q.min} or more.`;
	if (q.max !== undefined) return `Up to ${q.max}.`;
	return null;
}

export function outsideRange(q: TaskQuestion | undefined, norm: string): boolean {
	if (!q || answerProblem(q, norm)) return false;
	if (q.kind === 'number') {
		const v = BigInt(norm);
		return (q.min !== undefined && v < BigInt(q.min)) || (q.max !== undefined && v > BigInt(q.max));
	}
	if (q.kind === 'date') return (q.earliest !== undefined && norm < q.earliest) || (q.latest !== undefined && norm > q.latest);
	return false;
}

export const OUTSIDE_WORDS = 'This is outside what the task expects. You can still send it.';

export function shownAnswer(q: TaskQuestion | undefined, text: string): string {
	const t = text.trim();
	if (q?.kind === 'choice') return q.choices.find((c) => c.id === t)?.label ?? t;
	if (q?.kind === 'date' && /^\d{4}-\d{2}-\d{2}$/.test(t)) {
		const ms = Date.parse(`${t}T00:00:00Z`);
		if (Number.isFinite(ms)) return new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric', timeZone: 'UTC' }).format(ms);
	}
	return t;
}

// ---- the profile check --------------------------------------------------------

const WORDISH = /[a-z0-9._]/;

export function profileHandleFound(expected: string, texts: string[]): boolean {
	const needle = expected.trim().replace(/^@/, '').toLowerCase();
	if (!needle) return false;
	for (const raw of texts) {
		const text = raw.toLowerCase();
		for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1)) {
			const before = at > 0 ? text[at - 1] : '';
			const before2 = at > 1 ? text[at - 2] : '';
			if (before && (WORDISH.test(before) || before === '/')) continue;
			if (before === '@' && before2 && WORDISH.test(before2)) continue;
			const end = at + needle.length;
			const after = text[end] ?? '';
			const afterOk = after === '.' ? !/[a-z0-9_]/.test(text[end + 1] ?? '') : !/[a-z0-9._@/]/.test(after);
			if (afterOk) return true;
		}
	}
	return false;
}

// These are the markers the two supported languages print under a translated post.
const TRANSLATION_MARKERS = ['see original', 'hide translation', 'rate this translation', 'zobacz oryginał', 'ukryj tłumaczenie', 'oceń to tłumaczenie'];

export function isTranslationShot(text: string): boolean {
	for (const raw of text.split(/\r\n|\r|\n/)) {
		const line = raw.normalize('NFC').trim().toLowerCase();
		for (const m of TRANSLATION_MARKERS) {
			if (line.startsWith(m) && !/^[\p{L}\p{N}]/u.test(line.slice(m.length))) return true;
		}
	}
	return false;
}

export function confirmLabel(task: Pick<TaskItem, 'confirm'>): string {
	const c = task.confirm;
	if (!c) return '';
	return c.label?.trim() || `@${c.expected.trim().replace(/^@/, '')}`;
}

// ---- sending ------------------------------------------------------------------

export const REASON_LABELS: Record<Reason, string> = {
	no_new_posts: 'No new posts since that date',
	profile_private: 'The profile is private',
	profile_not_found: "The profile doesn't exist",
	link_broken: "The link doesn't work",
	post_not_found: 'The post no longer exists',
	post_private: 'The post is private',
	wrong_profile: 'The post is from another profile',
	no_comments: 'The post has no comments'
};

export function nothingReasons(task: TaskItem): Reason[] {
	let reasons: Reason[];
	if (task.reasons?.length) reasons = task.reasons;
	else {
		const kind = taskOpenKind(task);
		reasons =
			kind === 'profile'
				? ['no_new_posts', 'profile_private', 'profile_not_found', 'link_broken']
				: kind === 'post'
					? ['post_not_found', 'post_private', 'link_broken']
					: ['link_broken'];
	}
	return isLinksTask(task) ? reasons.filter((r) => r !== 'no_new_posts') : reasons;
}

export function sendWords(task: TaskItem, o: { links: number; who: string; since: string; confirmLabel: string; shownAnswer: string }) {
	const accuracyOf = (example: string) => `Mistakes like ${example} limit your access to Tasks. Accurate work gets you the best tasks first.`;
	if (isLinksTask(task)) {
		const one = o.links === 1;
		return {
			cant: "Can't open the profile?",
			title: one ? `Submit ${o.links} link?` : `Submit ${o.links} links?`,
			statement: one
				? o.since
					? `It's a post ${o.who} published since ${o.since}.`
					: `It's a new post by ${o.who}.`
				: o.since
					? `Each is a post ${o.who} published since ${o.since}.`
					: `Each is a new post by ${o.who}.`,
			accuracy: accuracyOf('a missed post or a wrong link'),
			nothingTitle: 'No new posts?',
			nothingStatement: o.since ? `${o.who} published no posts since ${o.since}.` : `${o.who} published no new posts.`
		};
	}
	if (isPostTask(task)) {
		return {
			cant: "Can't capture this post?",
			title: isCommentsTask(task) ? 'Submit these comments?' : 'Submit this post?',
			statement: `${o.confirmLabel} published this post.`,
			accuracy: accuracyOf('an incomplete screenshot or a wrong profile check')
		};
	}
	if (task.type === 'social_answer') {
		return { cant: "Can't answer this question?", title: 'Submit your answer?', statement: `Your answer: ${o.shownAnswer}.`, accuracy: accuracyOf('a wrong answer') };
	}
	return { cant: "Can't open the profile?", title: 'Submit this task?', statement: '', accuracy: accuracyOf('careless work') };
}
