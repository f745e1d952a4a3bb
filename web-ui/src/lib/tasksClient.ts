import { hasRawChannel, invoke, invokeRaw, type InvokeOptions, type RawAnswer } from './bridge';
import { warn as logWarn } from './log';
import { isPermissionGranted, requestPermission, sendNotification } from './notifications';
import { normalizeTask, type TaskItem } from './taskRecords';

// The one road from the tasks pages to the application's task commands.
// Every failure leaves here as a TasksError; file bytes travel as raw bodies
// where the web view can carry them (through the shell's raw channel when it
// has one, so no base64 at all), else in base64 pieces.

export interface RejectedLink {
	index: number;
	link: string;
	code: string;
}

export interface TasksError {
	code: string;
	message?: string;
	status?: number;
	file_position?: number;
	links_rejected?: RejectedLink[];
}

export interface TasksStatus {
	configured: boolean;
	harness: boolean;
	rawIpc: boolean;
	nativePicker: boolean;
	pushPlatform: 'android' | 'ios' | null;
	ocrEngine: string | null;
}

export const NOT_CONFIGURED_STATUS: TasksStatus = {
	configured: false,
	harness: false,
	rawIpc: false,
	nativePicker: false,
	pushPlatform: null,
	ocrEngine: null
};

export interface DraftFile {
	sha256: string;
	size: number;
	mime: string;
}

export interface AttachResult {
	cancelled: boolean;
	added: DraftFile[];
	failed: { index: number; code: string; message?: string }[];
}

export interface SharedFile {
	id: string;
	name: string;
	mime: string;
	bytes: number;
}

export interface SharedLink {
	url: string;
	previewText?: string;
}

export interface SubmitArgs {
	assignmentId: string;
	taskId: string;
	nonce: string;
	outcome: 'captured' | 'nothing_to_capture';
	reason: string;
	withoutFiles: boolean;
}

export interface SubmitResult {
	linksAccepted?: number;
	linksRejected?: RejectedLink[];
}

export const CHUNK_BYTES = 524288;
export const MAX_FILE_BYTES = 26214400;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function rejectedOf(raw: unknown): RejectedLink[] | undefined {
	if (!Array.isArray(raw)) return undefined;
	const out: RejectedLink[] = [];
	for (const r of raw) {
		if (!isObject(r) || typeof r.link !== 'string' || r.link === '' || typeof r.code !== 'string' || r.code === '') continue;
		const index = typeof r.index === 'number' && Number.isInteger(r.index) && r.index >= 0 ? r.index : -1;
		out.push({ index, link: r.link, code: r.code });
	}
	return out.length ? out : undefined;
}

export function toTasksError(raw: unknown): TasksError {
	if (!isObject(raw) || typeof raw.code !== 'string' || raw.code === '') return { code: 'INTERNAL' };
	const e: TasksError = { code: raw.code };
	if (typeof raw.message === 'string' && raw.message.trim() !== '') e.message = raw.message.trim();
	if (typeof raw.status === 'number') e.status = raw.status;
	if (typeof raw.file_position === 'number' && Number.isInteger(raw.file_position) && raw.file_position >= 1) e.file_position = raw.file_position;
	const links = rejectedOf(raw.links_rejected);
	if (links) e.links_rejected = links;
	return e;
}

const cut = (s: string, n: number) => (s.length > n ? s.slice(0, n) : s);

function failureDetail(raw: unknown): string {
	if (raw instanceof Error) return `${raw.name}: ${raw.message}`;
	if (isObject(raw)) {
		const parts = ['name', 'code', 'status', 'message']
			.map((k) => raw[k])
			.filter((v) => typeof v === 'string' || typeof v === 'number')
			.map(String);
		if (parts.length) return parts.join(' ');
		try {
			return cut(JSON.stringify(raw), 300);
		} catch {
			return cut(String(raw), 300);
		}
	}
	return cut(String(raw), 300);
}

function warnTasks(line: string): void {
	console.warn(line);
	logWarn(line);
}

export function logTasksFailure(what: string, raw: unknown): void {
	warnTasks(`[tasks] ${what} failed: ${failureDetail(raw)}`);
}

export async function invokeTasksCommand<T = unknown>(command: string, args: unknown = {}, options?: InvokeOptions): Promise<T> {
	try {
		return await invoke<T>(command, args, options);
	} catch (raw) {
		const e = toTasksError(raw);
		if (e.code === 'INTERNAL') logTasksFailure(command, raw);
		throw e;
	}
}

/** A task command through the shell's raw channel, its failures as `invokeTasksCommand`'s. */
export async function invokeTasksRaw(command: string, body: Uint8Array | object, headers?: Record<string, string>): Promise<RawAnswer> {
	try {
		return await invokeRaw(command, body, headers);
	} catch (raw) {
		const e = toTasksError(raw);
		if (e.code === 'INTERNAL') logTasksFailure(command, raw);
		throw e;
	}
}

// ---- answers ----------------------------------------------------------------

function draftFileOf(raw: unknown): DraftFile | null {
	if (!isObject(raw) || typeof raw.sha256 !== 'string' || raw.sha256 === '') return null;
	const size = typeof raw.size === 'number' && Number.isFinite(raw.size) && raw.size >= 0 ? raw.size : 0;
	return { sha256: raw.sha256, size, mime: typeof raw.mime === 'string' ? raw.mime : '' };
}

function mustDraftFile(raw: unknown): DraftFile {
	const f = draftFileOf(raw);
	if (!f) throw { code: 'INTERNAL', message: 'malformed draft file' } satisfies TasksError;
	return f;
}

function attachOf(raw: unknown): AttachResult {
	const r = isObject(raw) ? raw : {};
	const added = Array.isArray(r.added) ? r.added.map(draftFileOf).filter((f): f is DraftFile => f !== null) : [];
	const failed = Array.isArray(r.failed)
		? r.failed.map((f, i) => {
				const e = toTasksError(f);
				const index = isObject(f) && typeof f.index === 'number' ? f.index : i;
				return { index, code: e.code, ...(e.message !== undefined ? { message: e.message } : {}) };
			})
		: [];
	return { cancelled: r.cancelled === true, added, failed };
}

const texts = (raw: unknown) => (Array.isArray(raw) ? raw.filter((s): s is string => typeof s === 'string' && s !== '') : []);

function statusOf(raw: unknown): TasksStatus {
	const r = isObject(raw) ? raw : {};
	return {
		configured: r.configured === true,
		harness: r.harness === true,
		rawIpc: r.rawIpc === true,
		nativePicker: r.nativePicker === true,
		pushPlatform: r.pushPlatform === 'android' || r.pushPlatform === 'ios' ? r.pushPlatform : null,
		ocrEngine: typeof r.ocrEngine === 'string' && /^[a-z0-9-]{1,32}$/.test(r.ocrEngine) ? r.ocrEngine : null
	};
}

function bytesOf(raw: unknown): Uint8Array {
	if (raw instanceof ArrayBuffer) return new Uint8Array(raw);
	if (ArrayBuffer.isView(raw)) return new Uint8Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength));
	if (Array.isArray(raw) && raw.every((b) => typeof b === 'number')) return Uint8Array.from(raw as number[]);
	throw { code: 'INTERNAL', message: 'the file came back in an unknown form' } satisfies TasksError;
}

// ---- base64 and ids -----------------------------------------------------------

export function toBase64(bytes: Uint8Array): string {
	let s = '';
	for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
	return btoa(s);
}

export function fromBase64(text: string): Uint8Array {
	const s = atob(text);
	const out = new Uint8Array(s.length);
	for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
	return out;
}

export function uploadId(): string {
	// Looked up on globalThis: where there is no crypto at all (Node.js 18
	// outside a page), a bare `crypto` throws instead of falling back.
	const c = (globalThis as { crypto?: Partial<Crypto> }).crypto;
	if (typeof c?.randomUUID === 'function') return c.randomUUID();
	const b = new Uint8Array(16);
	if (typeof c?.getRandomValues === 'function') c.getRandomValues(b);
	// The id only keys one upload's pieces; it guards nothing.
	else for (let i = 0; i < b.length; i++) b[i] = Math.floor(Math.random() * 256);
	b[6] = (b[6] & 0x0f) | 0x40;
	b[8] = (b[8] & 0x3f) | 0x80;
	const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
	return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export async function uploadInChunks(assignmentId: string, bytes: Uint8Array, fileTypes: string[] | null): Promise<unknown> {
	const id = uploadId();
	const count = Math.max(1, Math.ceil(bytes.length / CHUNK_BYTES));
	const raw = hasRawChannel();
	let answer: unknown = null;
	for (let index = 0; index < count; index++) {
		const piece = bytes.subarray(index * CHUNK_BYTES, (index + 1) * CHUNK_BYTES);
		if (raw) {
			// The piece itself as the body; the arguments as headers.
			const headers: Record<string, string> = {
				'x-assignment-id': assignmentId,
				'x-upload-id': id,
				'x-chunk-index': String(index),
				'x-last-chunk': String(index === count - 1)
			};
			if (fileTypes) headers['x-file-types'] = fileTypes.join(',');
			answer = (await invokeTasksRaw('tasks_draft_add_chunk', piece, headers)).value;
			continue;
		}
		answer = await invokeTasksCommand('tasks_draft_add_chunk', {
			assignmentId,
			uploadId: id,
			index,
			last: index === count - 1,
			dataB64: toBase64(piece),
			fileTypes
		});
	}
	return answer;
}

// An answer the client cannot use: said in the log, as a failed command is.
const malformed = (message: string): TasksError => {
	warnTasks(`[tasks] ${message}`);
	return { code: 'INTERNAL', message };
};

// One piece of a chunked read: the file's size and the piece's bytes.
async function readPiece(assignmentId: string, sha256: string, offset: number): Promise<{ total: number; piece: () => Uint8Array }> {
	const args = { assignmentId, sha256, offset, length: CHUNK_BYTES };
	if (hasRawChannel()) {
		// The bytes themselves, the size in the answer's "x-total".
		const r = await invokeTasksRaw('tasks_draft_read_chunk', args);
		const total = /^\d{1,9}$/.test(r.headers.get('x-total') ?? '') ? Number(r.headers.get('x-total')) : NaN;
		if (!(r.value instanceof Uint8Array) || !Number.isInteger(total) || total > MAX_FILE_BYTES) throw malformed('malformed chunk');
		const bytes = r.value;
		return { total, piece: () => bytes };
	}
	const r = await invokeTasksCommand<unknown>('tasks_draft_read_chunk', args);
	if (!isObject(r) || typeof r.dataB64 !== 'string' || typeof r.total !== 'number' || !Number.isInteger(r.total) || r.total < 0 || r.total > MAX_FILE_BYTES) {
		throw malformed('malformed chunk');
	}
	const text = r.dataB64;
	return { total: r.total, piece: () => fromBase64(text) };
}

export async function readInChunks(assignmentId: string, sha256: string): Promise<Uint8Array> {
	let buffer: Uint8Array | null = null;
	let offset = 0;
	for (;;) {
		const r = await readPiece(assignmentId, sha256, offset);
		if (buffer === null) buffer = new Uint8Array(r.total);
		else if (r.total !== buffer.length) throw malformed('the file changed while it was read');
		if (offset === r.total) return buffer;
		let piece: Uint8Array;
		try {
			piece = r.piece();
		} catch {
			throw malformed('malformed chunk');
		}
		if (piece.length === 0 || offset + piece.length > r.total) throw malformed('malformed chunk');
		buffer.set(piece, offset);
		offset += piece.length;
		if (offset === r.total) return buffer;
	}
}

// ---- the client ---------------------------------------------------------------

export interface TasksClient {
	status(): Promise<TasksStatus>;
	fetch(presence: string, manual?: boolean): Promise<unknown>;
	accept(id: string): Promise<TaskItem>;
	release(id: string): Promise<void>;
	draftAdd(id: string, bytes: Uint8Array, fileTypes?: string[] | null): Promise<DraftFile>;
	draftPick(id: string, fileTypes?: string[] | null): Promise<AttachResult>;
	shareTake(): Promise<SharedFile[]>;
	shareAttach(id: string, ids: string[], fileTypes?: string[] | null): Promise<AttachResult>;
	shareLinksTake(): Promise<SharedLink[]>;
	shareDiscard(): Promise<void>;
	draftList(id: string): Promise<DraftFile[]>;
	draftRemove(id: string, sha256: string): Promise<void>;
	draftSetOrder(id: string, order: string[]): Promise<void>;
	draftRead(id: string, sha256: string): Promise<Uint8Array>;
	draftLinks(id: string): Promise<string[]>;
	draftSetLinks(id: string, links: string[]): Promise<string[]>;
	draftFileTexts(id: string, waitMs?: number): Promise<{ sha256: string; text: string }[]>;
	draftAnswer(id: string): Promise<string>;
	draftSetAnswer(id: string, answer: string): Promise<string>;
	draftClear(id: string): Promise<void>;
	submit(args: SubmitArgs): Promise<SubmitResult>;
	setPlatforms(ids: string[]): Promise<unknown>;
	openUrl(url: string): Promise<void>;
	notify(title: string, body: string): Promise<void>;
	haptic(pattern: number[]): Promise<void>;
	mock(control: string, body?: unknown): Promise<unknown>;
}

const typesOrNull = (t: string[] | null | undefined) => (t && t.length ? t : null);

function collapse(s: string): string {
	return s.replace(/\s+/g, ' ').trim().slice(0, 2000);
}

let notifyPermission: Promise<boolean> | null = null;
function permitted(): Promise<boolean> {
	notifyPermission ??= (async () => {
		if (await isPermissionGranted()) return true;
		return (await requestPermission()) === 'granted';
	})();
	return notifyPermission;
}

function createClient(): TasksClient {
	let statusRead: Promise<TasksStatus> | null = null;
	const status = () => {
		statusRead ??= invoke('tasks_status', {}).then(statusOf, () => ({ ...NOT_CONFIGURED_STATUS }));
		return statusRead;
	};
	const call = invokeTasksCommand;
	return {
		status,
		fetch: (presence, manual) => call('tasks_fetch', { presence, manual: manual === true }),
		async accept(id) {
			const item = normalizeTask(await call('tasks_accept', { assignmentId: id }));
			if (!item) throw malformed('the accepted assignment is malformed');
			return item;
		},
		async release(id) {
			await call('tasks_release', { assignmentId: id });
		},
		async draftAdd(id, bytes, fileTypes) {
			const types = typesOrNull(fileTypes);
			if ((await status()).rawIpc) {
				const headers: Record<string, string> = { 'x-assignment-id': id };
				if (types) headers['x-file-types'] = types.join(',');
				if (hasRawChannel()) return mustDraftFile((await invokeTasksRaw('tasks_draft_add', bytes, headers)).value);
				return mustDraftFile(await call('tasks_draft_add', bytes, { headers }));
			}
			return mustDraftFile(await uploadInChunks(id, bytes, types));
		},
		async draftPick(id, fileTypes) {
			return attachOf(await call('tasks_draft_pick', { assignmentId: id, fileTypes: typesOrNull(fileTypes) }));
		},
		async shareTake() {
			const raw = await call('tasks_share_take', {});
			if (!Array.isArray(raw)) return [];
			return raw.flatMap((f) =>
				isObject(f) && typeof f.id === 'string' && f.id !== ''
					? [
							{
								id: f.id,
								name: typeof f.name === 'string' ? f.name : '',
								mime: typeof f.mime === 'string' ? f.mime : '',
								bytes: typeof f.bytes === 'number' && Number.isFinite(f.bytes) ? f.bytes : 0
							}
						]
					: []
			);
		},
		async shareAttach(id, ids, fileTypes) {
			return attachOf(await call('tasks_share_attach', { assignmentId: id, ids, fileTypes: typesOrNull(fileTypes) }));
		},
		async shareLinksTake() {
			const raw = await call('tasks_share_links_take', {});
			if (!Array.isArray(raw)) return [];
			return raw.flatMap((l) => {
				if (!isObject(l) || typeof l.url !== 'string' || l.url === '') return [];
				const link: SharedLink = { url: l.url };
				if (typeof l.previewText === 'string') {
					const p = collapse(l.previewText);
					if (p !== '') link.previewText = p;
				}
				return [link];
			});
		},
		async shareDiscard() {
			await call('tasks_share_discard', {});
		},
		async draftList(id) {
			const raw = await call('tasks_draft_list', { assignmentId: id });
			return Array.isArray(raw) ? raw.map(draftFileOf).filter((f): f is DraftFile => f !== null) : [];
		},
		async draftRemove(id, sha256) {
			await call('tasks_draft_remove', { assignmentId: id, sha256 });
		},
		async draftSetOrder(id, order) {
			await call('tasks_draft_set_order', { assignmentId: id, order });
		},
		async draftRead(id, sha256) {
			if ((await status()).rawIpc) {
				if (hasRawChannel()) {
					// The channel's answer is a buffer of its own: no copy needed.
					const r = await invokeTasksRaw('tasks_draft_read', { assignmentId: id, sha256 });
					if (r.value instanceof Uint8Array) return r.value;
					throw malformed('the file came back in an unknown form');
				}
				return bytesOf(await call('tasks_draft_read', { assignmentId: id, sha256 }));
			}
			return readInChunks(id, sha256);
		},
		draftLinks: async (id) => texts(await call('tasks_draft_links', { assignmentId: id })),
		draftSetLinks: async (id, links) => texts(await call('tasks_draft_set_links', { assignmentId: id, links })),
		async draftFileTexts(id, waitMs = 0) {
			const raw = await call('tasks_draft_file_texts', { assignmentId: id, waitMs });
			if (!Array.isArray(raw)) return [];
			return raw.flatMap((t) =>
				isObject(t) && typeof t.sha256 === 'string' ? [{ sha256: t.sha256, text: typeof t.text === 'string' ? t.text : '' }] : []
			);
		},
		async draftAnswer(id) {
			const a = await call('tasks_draft_answer', { assignmentId: id });
			return typeof a === 'string' ? a : '';
		},
		async draftSetAnswer(id, answer) {
			const a = await call('tasks_draft_set_answer', { assignmentId: id, answer });
			return typeof a === 'string' ? a : '';
		},
		async draftClear(id) {
			await call('tasks_draft_clear', { assignmentId: id });
		},
		async submit(args) {
			const raw = await call('tasks_submit', { ...args });
			const r = isObject(raw) ? raw : {};
			const out: SubmitResult = {};
			const accepted = r.linksAccepted ?? r.links_accepted;
			if (typeof accepted === 'number' && Number.isInteger(accepted) && accepted >= 0) out.linksAccepted = accepted;
			const rejected = rejectedOf(r.linksRejected ?? r.links_rejected);
			if (rejected) out.linksRejected = rejected;
			return out;
		},
		setPlatforms: (ids) => call('tasks_set_platforms', { platforms: ids }),
		async openUrl(url) {
			await invoke('plugin:opener|open_url', { url });
		},
		async notify(title, body) {
			try {
				if (await permitted()) sendNotification(title, { body });
			} catch (err) {
				console.warn('[tasks] notification failed:', err);
			}
		},
		async haptic(pattern) {
			await invoke('tasks_haptic', { pattern });
		},
		mock: (control, body = {}) => invoke('tasks_harness_mock', { control, body })
	};
}

let client: Promise<TasksClient> | null = null;

export function getTasksClient(): Promise<TasksClient> {
	client ??= Promise.resolve(createClient());
	return client;
}

/** For tests: the next `getTasksClient` builds a fresh client (and reads the status again). */
export function resetTasksClient(): void {
	client = null;
	notifyPermission = null;
}

// ---- words -------------------------------------------------------------------

type Prefers = 'no' | 'yes' | 'answered';
/** Per code: the interface's words, and whether the server's own message is shown instead. */
export const TASKS_ERROR_WORDS: Record<string, [string, Prefers]> = {
	UNAUTHENTICATED: ['Your session needs a moment to refresh. Try again.', 'no'],
	DEVICE_KEY_UNKNOWN: ['This device needs to be paired again before it can send tasks.', 'no'],
	NOT_ACCEPTABLE_NOW: ["You can't take this task right now.", 'yes'],
	NOT_ACCEPTED: ['Take this task before sending it.', 'no'],
	ALREADY_SUBMITTED: ['This task has already been sent.', 'no'],
	TOO_MANY_FILES: ['Too many screenshots for this task. Remove some and try again.', 'no'],
	ASSIGNMENT_EXPIRED: ['This task is no longer available.', 'no'],
	FILE_TOO_LARGE: ['This file is too large.', 'answered'],
	UNSUPPORTED_FILE_TYPE: ['Only PNG, JPEG, WebP or HEIC images can be added.', 'answered'],
	FILE_HASH_MISMATCH: ["A screenshot didn't upload correctly. Try again.", 'no'],
	FILES_MISSING: ["Some screenshots didn't reach Quelvo. Try again.", 'no'],
	BAD_MANIFEST: ["This submission couldn't be checked. Try again.", 'no'],
	BAD_NONCE: ['This task needs to be opened again. Go back to Tasks and retry.', 'no'],
	BAD_SIGNATURE: ["This device couldn't sign the submission. Try again.", 'no'],
	LINKS_MISSING: ['Add the links to the posts you captured, then send again.', 'yes'],
	TOO_MANY_LINKS: ['Too many links for this task. Remove some and send again.', 'yes'],
	LINKS_ALL_REJECTED: ['None of the links can be used. Fix them, or answer that there are no new posts.', 'yes'],
	LINK_NOT_ACCEPTED: ["One of the links can't be used for this task. Check the links and send again.", 'yes'],
	ANSWER_MISSING: ['Answer the question, then send again.', 'yes'],
	ANSWER_NOT_ACCEPTED: ["This answer can't be used for this task. Check it and send again.", 'yes'],
	PLATFORMS_NOT_ENOUGH: ['Choose more platforms you have an account on.', 'yes'],
	PLATFORMS_UNKNOWN: ['The list of platforms has changed. Check your choice and confirm again.', 'no'],
	NOT_CONFIGURED: ["Tasks aren't available in this version of the app.", 'no'],
	NETWORK: ['No connection to the tasks service.', 'no'],
	BAD_ARGUMENT: ['Something went wrong. Try again.', 'no'],
	DUPLICATE_FILE: ['This screenshot is already added.', 'no'],
	FILE_UNREADABLE: ["Couldn't read this file. Pick it again.", 'no'],
	DRAFT_FULL: ['No room for more screenshots. Remove some first.', 'no'],
	LINK_INVALID: ["This isn't a valid link. Paste the full address, starting with https://.", 'yes'],
	DUPLICATE_LINK: ['This link is already in the list.', 'yes'],
	LINKS_FULL: ['No room for more links. Remove some first.', 'no'],
	FILE_TYPE_NOT_TAKEN: ["This task doesn't take this type of image.", 'yes'],
	ANSWER_INVALID: ["This answer can't be sent. Check it and try again.", 'no'],
	INTERNAL: ['Something went wrong. Try again.', 'no']
};

export function tasksErrorText(error: TasksError): string {
	const entry = TASKS_ERROR_WORDS[error.code];
	if (entry) {
		const [words, prefers] = entry;
		const wants = prefers === 'yes' || (prefers === 'answered' && error.status !== undefined);
		return wants && error.message ? error.message : words;
	}
	const fromCode = /^HTTP_(\d{3})$/.exec(error.code);
	const status = error.status ?? (fromCode ? Number(fromCode[1]) : undefined);
	if (status !== undefined && (status >= 500 || status === 408 || status === 429)) {
		return error.message ?? 'The tasks service is busy. Try again in a moment.';
	}
	return error.message ?? 'Something went wrong. Try again.';
}

export function tasksErrorLine(raw: unknown): string {
	const e = toTasksError(raw);
	const words = tasksErrorText(e);
	return e.file_position !== undefined ? `Screenshot ${e.file_position}: ${words}` : words;
}

export function cannotAcceptText(item: { cannot_accept_text?: string }): string {
	const t = item.cannot_accept_text?.trim();
	return t ? t : "This task can't be taken right now.";
}

export const TAKEN_TEXT = 'That task has just been taken.';
export const isExpiredError = (raw: unknown) => toTasksError(raw).code === 'ASSIGNMENT_EXPIRED';
export const isAlreadySubmittedError = (raw: unknown) => toTasksError(raw).code === 'ALREADY_SUBMITTED';
