// Task records as every tasks page reads them. The jobs server's answers pass
// through here first; whatever is malformed, unknown or out of range is dropped
// so a page can trust each field's type and bounds. Pure code, never throws.

export type Reason =
	| 'no_new_posts'
	| 'profile_private'
	| 'profile_not_found'
	| 'link_broken'
	| 'post_not_found'
	| 'post_private'
	| 'wrong_profile'
	| 'no_comments';

export const REASONS: readonly Reason[] = [
	'no_new_posts',
	'profile_private',
	'profile_not_found',
	'link_broken',
	'post_not_found',
	'post_private',
	'wrong_profile',
	'no_comments'
];

export const FILE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/heic'] as const;

export type TaskQuestion =
	| { text: string; kind: 'number'; min?: number; max?: number }
	| { text: string; kind: 'date'; earliest?: string; latest?: string }
	| { text: string; kind: 'choice'; choices: { id: string; label: string }[] };

export interface TaskItem {
	assignment_id: string;
	task_id: string;
	type: string;
	state: string;
	platform?: string;
	profile_url?: string;
	post_url?: string;
	open_url?: string;
	open_kind?: string;
	profile_label?: string;
	question?: TaskQuestion;
	links_since?: string;
	reasons?: Reason[];
	confirm?: { kind: 'profile'; expected: string; label?: string };
	min_files?: number;
	min_proof_files?: number;
	max_files?: number;
	max_file_bytes?: number;
	min_links?: number;
	max_links?: number;
	file_types?: string[];
	ocr?: { want: 'lines' | 'text'; langs?: string[]; timeout_ms?: number };
	accept_by?: string;
	can_accept?: boolean;
	cannot_accept_text?: string;
	due_minutes?: number;
	estimated_seconds?: number;
	due_at?: string;
	nonce?: string;
	points_dz?: number;
	points?: number;
}

export interface SentItem {
	assignment_id: string;
	type: string;
	platform?: string;
	profile_url?: string;
	post_url?: string;
	open_url?: string;
	open_kind?: string;
	profile_label?: string;
	outcome?: string;
	submitted_at?: string;
}

export interface TaskProgress {
	value: number;
	pending?: number;
	limit?: number;
	limit_withheld?: boolean;
	period_text?: string;
	resets_at?: string;
	remaining_seconds?: number;
	period_paused?: true;
	period_seconds?: number;
	goal_text?: string;
	points_total_dz?: number;
	points_total?: number;
	steps_done?: number;
	steps_total?: number;
	steps_text?: string;
}

export interface PlatformOption {
	id: string;
	label: string;
	account_needed: boolean;
}

export interface PlatformsBlock {
	needs_choice: boolean;
	options: PlatformOption[];
	selected: string[];
	text?: string;
}

export type EmptyReason = 'waiting' | 'none' | 'not_for_you' | 'active_limit' | 'weekly_limit' | 'unknown';
export interface EmptyState {
	reason: EmptyReason;
	next_at?: string;
}

export interface TasksList {
	enabled: boolean;
	server_now?: string;
	progress?: TaskProgress;
	status_text?: string;
	platforms?: PlatformsBlock;
	tasks_waiting: boolean;
	offers: TaskItem[];
	active: TaskItem[];
	submitted: SentItem[];
	waiting_count?: number;
	empty?: EmptyState;
}

type Raw = Record<string, unknown>;

const isObject = (v: unknown): v is Raw => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' && v.length > 0 ? v : undefined);
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const isWhole = (v: unknown): v is number => isCount(v) && Number.isInteger(v);
const isSafeWhole = (v: unknown): v is number => isWhole(v) && Number.isSafeInteger(v);
const isPositiveInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 1;
const timeText = (v: unknown): string | undefined => {
	const t = text(v);
	return t !== undefined && Number.isFinite(Date.parse(t)) ? t : undefined;
};

/** Code points of a text, counted only when its UTF-16 length leaves it in doubt. */
export function longerThan(s: string, n: number): boolean {
	if (s.length <= n) return false;
	if (s.length > 2 * n) return true;
	let count = 0;
	for (const _ of s) if (++count > n) return true;
	return false;
}

export function cutText(s: string, n: number): string {
	if (!longerThan(s, n)) return s;
	const head = Array.from(s.slice(0, 2 * n)).slice(0, n - 1).join('');
	return head.replace(/\s+$/u, '') + '…';
}

/** Tenths decide when present at all; only without them does the plain value count. */
function pointsOf(raw: Raw, dzKey: string, plainKey: string): { dz?: number; points?: number } {
	const dz = raw[dzKey];
	if (dz !== undefined && dz !== null) {
		return isSafeWhole(dz) ? { dz, points: dz / 10 } : {};
	}
	const plain = raw[plainKey];
	if (isCount(plain)) {
		const r = Math.round(plain * 10);
		if (Number.isSafeInteger(r)) return { dz: r, points: r / 10 };
	}
	return {};
}

function put<T extends object, K extends keyof T>(target: T, key: K, value: T[K] | undefined): void {
	if (value !== undefined) target[key] = value;
}

const DATE_FORM = /^\d{4}-\d{2}-\d{2}$/;
const CHOICE_ID = /^[A-Za-z0-9_-]{1,32}$/;

export function normalizeQuestion(raw: unknown): TaskQuestion | undefined {
	if (!isObject(raw)) return undefined;
	const t = text(raw.text);
	if (t === undefined || longerThan(t, 2000)) return undefined;
	if (raw.kind === 'number') {
		const q: TaskQuestion = { text: t, kind: 'number' };
		if (isWhole(raw.min)) q.min = raw.min;
		if (isWhole(raw.max)) q.max = raw.max;
		return q;
	}
	if (raw.kind === 'date') {
		const q: TaskQuestion = { text: t, kind: 'date' };
		if (typeof raw.earliest === 'string' && DATE_FORM.test(raw.earliest)) q.earliest = raw.earliest;
		if (typeof raw.latest === 'string' && DATE_FORM.test(raw.latest)) q.latest = raw.latest;
		return q;
	}
	if (raw.kind === 'choice') {
		const choices: { id: string; label: string }[] = [];
		const seen = new Set<string>();
		for (const c of Array.isArray(raw.choices) ? raw.choices : []) {
			if (!isObject(c)) continue;
			const id = text(c.id);
			const label = text(c.label);
			if (id === undefined || !CHOICE_ID.test(id) || seen.has(id) || label === undefined) continue;
			if (longerThan(label, 200)) return undefined;
			if (choices.length === 32) return undefined;
			seen.add(id);
			choices.push({ id, label });
		}
		return choices.length ? { text: t, kind: 'choice', choices } : undefined;
	}
	return undefined;
}

export function normalizeTask(raw: unknown): TaskItem | null {
	if (!isObject(raw)) return null;
	const id = text(raw.assignment_id);
	if (id === undefined) return null;
	const item: TaskItem = {
		assignment_id: id,
		task_id: text(raw.task_id) ?? '',
		type: text(raw.type) ?? '',
		state: text(raw.state) ?? ''
	};
	for (const k of ['platform', 'profile_url', 'post_url', 'open_url', 'open_kind', 'profile_label'] as const) {
		put(item, k, text(raw[k]));
	}
	put(item, 'question', normalizeQuestion(raw.question));
	put(item, 'links_since', timeText(raw.links_since));
	if (Array.isArray(raw.reasons)) {
		const out: Reason[] = [];
		for (const v of raw.reasons) if (REASONS.includes(v as Reason) && !out.includes(v as Reason)) out.push(v as Reason);
		if (out.length) item.reasons = out;
	}
	if (isObject(raw.confirm) && raw.confirm.kind === 'profile' && typeof raw.confirm.expected === 'string') {
		const expected = raw.confirm.expected.trim().replace(/^@/, '');
		if (expected !== '') {
			item.confirm = { kind: 'profile', expected };
			if (typeof raw.confirm.label === 'string' && raw.confirm.label.trim() !== '') item.confirm.label = raw.confirm.label.trim();
		}
	}
	for (const k of ['min_files', 'min_proof_files', 'max_files', 'max_file_bytes', 'min_links', 'max_links'] as const) {
		if (isCount(raw[k])) item[k] = raw[k] as number;
	}
	if (Array.isArray(raw.file_types)) {
		const out: string[] = [];
		for (const v of raw.file_types) {
			if (typeof v !== 'string') continue;
			const t = v.trim().toLowerCase();
			if ((FILE_TYPES as readonly string[]).includes(t) && !out.includes(t)) out.push(t);
		}
		if (out.length) item.file_types = out;
	}
	if (isObject(raw.ocr)) {
		const ocr: NonNullable<TaskItem['ocr']> = { want: raw.ocr.want === 'lines' ? 'lines' : 'text' };
		if (Array.isArray(raw.ocr.langs)) {
			const langs = raw.ocr.langs.filter((l): l is string => typeof l === 'string' && l.trim() !== '').map((l) => l.trim());
			if (langs.length) ocr.langs = langs;
		}
		const t = raw.ocr.timeout_ms;
		if (typeof t === 'number' && Number.isFinite(t) && t > 0) ocr.timeout_ms = t;
		item.ocr = ocr;
	}
	put(item, 'accept_by', text(raw.accept_by));
	if (typeof raw.can_accept === 'boolean') item.can_accept = raw.can_accept;
	put(item, 'cannot_accept_text', text(raw.cannot_accept_text));
	if (isPositiveInt(raw.due_minutes)) item.due_minutes = raw.due_minutes;
	if (isPositiveInt(raw.estimated_seconds)) item.estimated_seconds = raw.estimated_seconds;
	put(item, 'due_at', text(raw.due_at));
	put(item, 'nonce', text(raw.nonce));
	const p = pointsOf(raw, 'points_dz', 'points');
	if (p.dz !== undefined) {
		item.points_dz = p.dz;
		item.points = p.points;
	}
	return item;
}

export function normalizeSentItem(raw: unknown): SentItem | null {
	if (!isObject(raw)) return null;
	const id = text(raw.assignment_id);
	if (id === undefined) return null;
	const item: SentItem = { assignment_id: id, type: text(raw.type) ?? '' };
	for (const k of ['platform', 'profile_url', 'post_url', 'open_url', 'open_kind', 'profile_label', 'outcome', 'submitted_at'] as const) {
		put(item, k, text(raw[k]));
	}
	return item;
}

export function normalizeProgress(raw: unknown): TaskProgress | undefined {
	if (!isObject(raw) || !isWhole(raw.value)) return undefined;
	const p: TaskProgress = { value: raw.value };
	if (raw.limit === null) p.limit_withheld = true;
	else if (raw.limit !== undefined) {
		if (!isWhole(raw.limit)) return undefined;
		p.limit = raw.limit;
	}
	if (raw.period_text !== undefined && raw.period_text !== null && typeof raw.period_text !== 'string') return undefined;
	if (isWhole(raw.pending)) p.pending = raw.pending;
	put(p, 'period_text', text(raw.period_text));
	put(p, 'resets_at', timeText(raw.resets_at));
	if (isWhole(raw.remaining_seconds)) p.remaining_seconds = raw.remaining_seconds;
	if (raw.period_paused === true) p.period_paused = true;
	if (isPositiveInt(raw.period_seconds) && (p.resets_at !== undefined || p.remaining_seconds !== undefined)) {
		p.period_seconds = raw.period_seconds;
	}
	const goal = text(raw.goal_text);
	if (goal !== undefined) p.goal_text = cutText(goal, 200);
	const pts = pointsOf(raw, 'points_total_dz', 'points_total');
	if (pts.dz !== undefined) {
		p.points_total_dz = pts.dz;
		p.points_total = pts.points;
	}
	if (raw.steps_done !== undefined || raw.steps_total !== undefined) {
		const done = raw.steps_done;
		const total = raw.steps_total;
		if (!isWhole(done) || !isWhole(total) || total < 1 || total > 12 || done > total) return p;
		if (raw.steps_text !== undefined && typeof raw.steps_text !== 'string') return p;
		p.steps_done = done;
		p.steps_total = total;
		put(p, 'steps_text', text(raw.steps_text));
	}
	return p;
}

export function normalizePlatforms(raw: unknown): PlatformsBlock | undefined {
	if (!isObject(raw) || typeof raw.needs_choice !== 'boolean' || !Array.isArray(raw.options)) return undefined;
	const options: PlatformOption[] = [];
	const seen = new Set<string>();
	for (const o of raw.options.slice(0, 64)) {
		if (!isObject(o)) continue;
		const id = text(o.id);
		const label = text(o.label);
		if (id === undefined || longerThan(id, 64) || seen.has(id) || label === undefined) continue;
		seen.add(id);
		options.push({ id, label: cutText(label, 100), account_needed: o.account_needed !== false });
	}
	if (!options.length) return undefined;
	const selected: string[] = [];
	if (Array.isArray(raw.selected)) for (const s of raw.selected) if (text(s) !== undefined && !selected.includes(s)) selected.push(s);
	const block: PlatformsBlock = { needs_choice: raw.needs_choice, options, selected };
	const t = text(raw.text);
	if (t !== undefined) block.text = cutText(t, 2000);
	return block;
}

export function normalizeEmpty(raw: unknown): EmptyState | undefined {
	if (!isObject(raw)) return undefined;
	const reason = text(raw.reason);
	if (reason === undefined) return undefined;
	if (reason === 'waiting') {
		const next = timeText(raw.next_at);
		return next !== undefined ? { reason, next_at: next } : { reason: 'unknown' };
	}
	if (reason === 'none' || reason === 'not_for_you' || reason === 'active_limit' || reason === 'weekly_limit') return { reason };
	return { reason: 'unknown' };
}

function itemsOf(raw: unknown, seen: Set<string>): TaskItem[] {
	const out: TaskItem[] = [];
	if (!Array.isArray(raw)) return out;
	for (const r of raw) {
		const item = normalizeTask(r);
		if (!item || seen.has(item.assignment_id)) continue;
		seen.add(item.assignment_id);
		out.push(item);
	}
	return out;
}

export function normalizeTasksList(raw: unknown): TasksList {
	if (!isObject(raw)) return { enabled: false, tasks_waiting: false, offers: [], active: [], submitted: [] };
	const list: TasksList = { enabled: raw.enabled === true, tasks_waiting: false, offers: [], active: [], submitted: [] };
	put(list, 'server_now', text(raw.server_now));
	put(list, 'progress', normalizeProgress(raw.progress));
	put(list, 'status_text', text(raw.status_text));
	put(list, 'platforms', normalizePlatforms(raw.platforms));
	list.tasks_waiting = raw.tasks_waiting === true;
	const seen = new Set<string>();
	list.active = itemsOf(raw.active, seen);
	list.offers = itemsOf(raw.offers, seen);
	const sentSeen = new Set<string>();
	if (Array.isArray(raw.submitted)) {
		for (const r of raw.submitted) {
			const s = normalizeSentItem(r);
			if (!s || sentSeen.has(s.assignment_id)) continue;
			sentSeen.add(s.assignment_id);
			list.submitted.push(s);
		}
	}
	if (isSafeWhole(raw.waiting_count)) list.waiting_count = raw.waiting_count;
	if (!list.offers.length && !list.active.length) put(list, 'empty', normalizeEmpty(raw.empty));
	return list;
}

// ---- task types -------------------------------------------------------------

type Typed = { type: string };
export const isLinksTask = (i: Typed | null | undefined) => i?.type === 'social_profile_links';
export const isPostTask = (i: Typed | null | undefined) => i?.type === 'social_post_screenshot' || i?.type === 'social_post_comments';
export const isCommentsTask = (i: Typed | null | undefined) => i?.type === 'social_post_comments';
export const isAnswerTask = (i: Typed | null | undefined) => i?.type === 'social_answer';

export function isSupportedTask(item: TaskItem | null | undefined): boolean {
	if (!item) return false;
	if (isAnswerTask(item)) return item.question !== undefined;
	if (isPostTask(item)) return item.confirm !== undefined;
	if (isLinksTask(item)) return item.links_since !== undefined;
	return false;
}

export function taskOpenKind(item: Pick<TaskItem, 'type' | 'open_kind'>): 'profile' | 'post' | null {
	if (isAnswerTask(item)) return item.open_kind === 'profile' || item.open_kind === 'post' ? item.open_kind : null;
	if (isPostTask(item)) return 'post';
	return 'profile';
}

export function taskOpenUrl(item: Pick<TaskItem, 'type' | 'open_url' | 'post_url' | 'profile_url'>): string | undefined {
	if (isAnswerTask(item)) return item.open_url;
	if (isPostTask(item)) return item.post_url;
	return item.profile_url;
}

export type TaskKind = 'post-links' | 'screenshot-post' | 'screenshot-comments' | 'answer-number' | 'answer-date' | 'answer-choice' | 'answer';

export const KIND_TABLE: Record<TaskKind, { label: string; glyph: string; seconds: number }> = {
	'post-links': { label: 'Share post links', glyph: 'link', seconds: 120 },
	'screenshot-post': { label: 'Screenshot post', glyph: 'crop', seconds: 60 },
	'screenshot-comments': { label: 'Screenshot comments', glyph: 'messages-square', seconds: 60 },
	'answer-number': { label: 'Answer questions', glyph: 'hash', seconds: 60 },
	'answer-date': { label: 'Answer questions', glyph: 'calendar', seconds: 30 },
	'answer-choice': { label: 'Answer questions', glyph: 'list-checks', seconds: 20 },
	answer: { label: 'Answer questions', glyph: 'message-question', seconds: 60 }
};

export function taskKind(item: Pick<TaskItem, 'type' | 'question'> | null | undefined): TaskKind | null {
	if (!item) return null;
	if (isLinksTask(item)) return 'post-links';
	if (item.type === 'social_post_screenshot') return 'screenshot-post';
	if (item.type === 'social_post_comments') return 'screenshot-comments';
	if (isAnswerTask(item)) return item.question ? (`answer-${item.question.kind}` as TaskKind) : 'answer';
	return null;
}

export const taskKindLabel = (kind: TaskKind | null) => (kind ? KIND_TABLE[kind].label : '');
export const taskKindGlyph = (kind: TaskKind | null) => (kind ? KIND_TABLE[kind].glyph : 'message-question');

export function taskEstimate(kind: TaskKind | null, estimatedSeconds?: number): { short: string; spoken: string } {
	const seconds = isPositiveInt(estimatedSeconds) ? estimatedSeconds : kind ? KIND_TABLE[kind].seconds : 60;
	if (seconds < 60) return { short: `${seconds} s`, spoken: `about ${seconds} seconds` };
	const m = Math.round(seconds / 60);
	return { short: `${m} m`, spoken: `about ${m} minute${m === 1 ? '' : 's'}` };
}

export function taskTypeLabel(item: Typed): string {
	if (isLinksTask(item)) return 'Share post links';
	if (item.type === 'social_post_screenshot') return 'Screenshot post';
	if (item.type === 'social_post_comments') return 'Screenshot comments';
	if (isAnswerTask(item)) return 'Answer questions';
	return '';
}

function hostOf(url: string): string {
	try {
		return new URL(url).hostname;
	} catch {
		return '';
	}
}

export function taskDisplayName(item: Pick<TaskItem, 'profile_label' | 'profile_url' | 'post_url' | 'open_url'>): string {
	if (item.profile_label) return item.profile_label;
	const first = item.profile_url ?? item.post_url ?? item.open_url;
	return first ? hostOf(first) : '';
}

const PLATFORM_NAMES: Record<string, string> = {
	x: 'X',
	twitter: 'X',
	tiktok: 'TikTok',
	youtube: 'YouTube',
	linkedin: 'LinkedIn',
	whatsapp: 'WhatsApp'
};

export function platformDisplayName(id: string | null | undefined): string {
	if (!id) return '';
	const key = id.trim().toLowerCase();
	if (PLATFORM_NAMES[key]) return PLATFORM_NAMES[key];
	const t = id.trim();
	return t.charAt(0).toUpperCase() + t.slice(1);
}

export function safeHttpsUrl(raw: string | null | undefined): string | null {
	if (typeof raw !== 'string') return null;
	let u: URL;
	try {
		u = new URL(raw.trim());
	} catch {
		return null;
	}
	if (u.protocol !== 'https:' || u.hostname === '' || u.username !== '' || u.password !== '') return null;
	return u.href;
}
