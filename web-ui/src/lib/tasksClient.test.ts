import { webcrypto } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStandInBridge } from '../../tests/support/standInBridge.js';
import { installTasksModel, type TasksModel } from '../../tests/support/tasksModel.js';
import {
	CHUNK_BYTES,
	cannotAcceptText,
	getTasksClient,
	readInChunks,
	resetTasksClient,
	TASKS_ERROR_WORDS,
	tasksErrorLine,
	tasksErrorText,
	toTasksError,
	uploadId
} from './tasksClient';

const AID = '3f2c9a1e-0b4d-4c8e-9f00-1234567890ab';
const png = (n: number, fill = 7) => {
	const b = new Uint8Array(n).fill(fill);
	b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
	return b;
};

let model: TasksModel;
function install(script: Record<string, unknown> = {}) {
	resetTasksClient();
	installStandInBridge(globalThis, {});
	model = installTasksModel(globalThis, script);
}

beforeEach(() => install());

describe('error records', () => {
	it.each([
		['a plain text', 'boom', { code: 'INTERNAL' }],
		['an exception', new Error('x'), { code: 'INTERNAL' }],
		['an array', [{ code: 'X' }], { code: 'INTERNAL' }],
		['no code', { message: 'm' }, { code: 'INTERNAL' }],
		['a blank message and a text status', { code: 'NETWORK', message: '  ', status: '503' }, { code: 'NETWORK' }],
		['a trimmed message and a status', { code: 'HTTP_503', message: ' busy ', status: 503 }, { code: 'HTTP_503', message: 'busy', status: 503 }],
		['a file position of 0 and 2.5', { code: 'X', file_position: 0 }, { code: 'X' }],
		['a file position', { code: 'TOO_MANY_FILES', file_position: 3 }, { code: 'TOO_MANY_FILES', file_position: 3 }],
		[
			'rejected links',
			{ code: 'LINKS_ALL_REJECTED', links_rejected: [{ index: 1, link: 'a', code: 'LINK_DUPLICATE' }, { index: -3, link: 'b', code: 'C' }, { link: 'c' }] },
			{
				code: 'LINKS_ALL_REJECTED',
				links_rejected: [
					{ index: 1, link: 'a', code: 'LINK_DUPLICATE' },
					{ index: -1, link: 'b', code: 'C' }
				]
			}
		]
	])('%s', (_, raw, expected) => {
		expect(toTasksError(raw)).toEqual(expected);
	});
});

describe('error words', () => {
	it.each([
		[{ code: 'HTTP_503' }, 'The tasks service is busy. Try again in a moment.'],
		[{ code: 'HTTP_429' }, 'The tasks service is busy. Try again in a moment.'],
		[{ code: 'HTTP_404' }, 'Something went wrong. Try again.'],
		[{ code: 'HTTP_404', message: 'No such task' }, 'No such task'],
		[{ code: 'SOMETHING', status: 408 }, 'The tasks service is busy. Try again in a moment.'],
		[{ code: 'SOMETHING', status: 500, message: 'down' }, 'down'],
		[{ code: 'FILE_TOO_LARGE', message: 'server words' }, 'This file is too large.'],
		[{ code: 'FILE_TOO_LARGE', message: 'server words', status: 413 }, 'server words'],
		[{ code: 'FILE_TOO_LARGE', status: 413 }, 'This file is too large.'],
		[{ code: 'NOT_ACCEPTABLE_NOW', message: 'Come back at 6.' }, 'Come back at 6.'],
		[{ code: 'NOT_ACCEPTABLE_NOW' }, "You can't take this task right now."],
		[{ code: 'ASSIGNMENT_EXPIRED', message: 'server', status: 410 }, 'This task is no longer available.'],
		[{ code: 'DEVICE_KEY_UNKNOWN', message: 'x' }, 'This device needs to be paired again before it can send tasks.'],
		[{ code: 'NETWORK', message: 'dns' }, 'No connection to the tasks service.'],
		[{ code: 'NOT_CONFIGURED' }, "Tasks aren't available in this version of the app."],
		[{ code: 'LINKS_ALL_REJECTED' }, 'None of the links can be used. Fix them, or answer that there are no new posts.'],
		[{ code: 'DUPLICATE_LINK', message: 'Link 3 is the same as link 1.' }, 'Link 3 is the same as link 1.'],
		[{ code: 'INTERNAL', message: 'worker thread: x' }, 'Something went wrong. Try again.']
	])('%j', (e, words) => {
		expect(tasksErrorText(e)).toBe(words);
	});

	it('shows every code\'s words, or the server\'s message where the code prefers it', () => {
		expect(Object.keys(TASKS_ERROR_WORDS).length).toBe(34);
		for (const [code, [words, prefers]] of Object.entries(TASKS_ERROR_WORDS)) {
			const got = [tasksErrorText({ code }), tasksErrorText({ code, message: 'srv' }), tasksErrorText({ code, message: 'srv', status: 400 })];
			const expected = [words, prefers === 'yes' ? 'srv' : words, prefers === 'no' ? words : 'srv'];
			expect([code, ...got]).toEqual([code, ...expected]);
		}
	});

	it('puts the screenshot number in front of the words', () => {
		expect(tasksErrorLine({ code: 'TOO_MANY_FILES', file_position: 3 })).toBe('Screenshot 3: Too many screenshots for this task. Remove some and try again.');
		expect(tasksErrorLine('nope')).toBe('Something went wrong. Try again.');
	});

	it.each([
		[{ cannot_accept_text: '  Only on weekdays. ' }, 'Only on weekdays.'],
		[{ cannot_accept_text: '   ' }, "This task can't be taken right now."],
		[{}, "This task can't be taken right now."]
	])('cannot accept %j', (item, words) => expect(cannotAcceptText(item)).toBe(words));
});

describe('commands', () => {
	it('reads the status once per run and counts a failed read as not configured', async () => {
		const c = await getTasksClient();
		expect(await c.status()).toEqual({ configured: true, harness: false, rawIpc: true, nativePicker: false, pushPlatform: null, ocrEngine: 'tesseract' });
		await c.status();
		expect(model.calls('tasks_status').length).toBe(1);

		resetTasksClient();
		const bridge = installStandInBridge(globalThis, { answers: { tasks_status: { error: 'no such command' } } });
		expect((await (await getTasksClient()).status()).configured).toBe(false);
		expect(bridge.names()).toEqual(['tasks_status']);
	});

	it('sends manual only when it is exactly true', async () => {
		const c = await getTasksClient();
		await c.fetch('screen', true);
		await c.fetch('app', 'yes' as unknown as boolean);
		expect(model.calls('tasks_fetch').map((x) => x.args)).toEqual([
			{ presence: 'screen', manual: true },
			{ presence: 'app', manual: false }
		]);
	});

	it('logs a failure that is not a task error under the command name, and throws INTERNAL', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		installStandInBridge(globalThis, { answers: { tasks_release: { error: 'Command exploded' } } });
		const c = await getTasksClient();
		await expect(c.release(AID)).rejects.toEqual({ code: 'INTERNAL' });
		expect(warn).toHaveBeenCalledWith('[tasks] tasks_release failed: Command exploded');
	});

	it('passes task errors through as records', async () => {
		model.reply('tasks_accept', { error: { code: 'ASSIGNMENT_EXPIRED', message: 'gone', status: 410 } });
		const c = await getTasksClient();
		await expect(c.accept(AID)).rejects.toEqual({ code: 'ASSIGNMENT_EXPIRED', message: 'gone', status: 410 });
	});

	it('refuses an accepted assignment without an id', async () => {
		model.reply('tasks_accept', { result: { type: 'social_answer' } });
		await expect((await getTasksClient()).accept(AID)).rejects.toMatchObject({ code: 'INTERNAL' });
	});

	it('adds with the raw body and both headers on the desktop, and reads the bytes back', async () => {
		const c = await getTasksClient();
		const bytes = png(100);
		const f = await c.draftAdd(AID, bytes, ['image/png', 'image/jpeg']);
		expect(f.mime).toBe('image/png');
		expect(f.size).toBe(100);
		await c.draftAdd(AID, png(50, 1), []);
		const adds = model.calls('tasks_draft_add');
		expect(adds[0].headers).toEqual({ 'x-assignment-id': AID, 'x-file-types': 'image/png,image/jpeg' });
		expect(adds[1].headers).toEqual({ 'x-assignment-id': AID });
		expect(adds[0].body).toEqual(Array.from(bytes));
		expect(Array.from(await c.draftRead(AID, f.sha256))).toEqual(Array.from(bytes));
		expect(model.calls('tasks_draft_add_chunk').length).toBe(0);
	});

	it('answers the draft commands in their record forms', async () => {
		const c = await getTasksClient();
		const f = await c.draftAdd(AID, png(10), null);
		await expect(c.draftAdd(AID, png(10), null)).rejects.toMatchObject({ code: 'DUPLICATE_FILE' });
		await expect(c.draftAdd(AID, new Uint8Array([1, 2, 3]), ['image/jpeg'])).rejects.toEqual({ code: 'FILE_TYPE_NOT_TAKEN', message: 'This task takes JPEG screenshots.' });
		expect(await c.draftList(AID)).toEqual([{ sha256: f.sha256, size: 10, mime: 'image/png' }]);
		expect(await c.draftSetLinks(AID, [' https://x.com/a/status/1 '])).toEqual(['https://x.com/a/status/1']);
		await expect(c.draftSetLinks(AID, ['https://x.com/a', 'https://x.com/a'])).rejects.toEqual({ code: 'DUPLICATE_LINK', message: 'Link 2 is the same as link 1.' });
		expect(await c.draftSetAnswer(AID, ' 42 ')).toBe('42');
		expect(await c.draftAnswer(AID)).toBe('42');
		model.setText(f.sha256, 'hello');
		expect(await c.draftFileTexts(AID, 8000)).toEqual([{ sha256: f.sha256, text: 'hello' }]);
		expect(model.calls('tasks_draft_file_texts')[0].args).toEqual({ assignmentId: AID, waitMs: 8000 });
	});

	it('reads the submission answer under either spelling', async () => {
		model.reply('tasks_submit', { result: { status: 'submitted', links_accepted: 2, links_rejected: [{ index: 0, link: 'l', code: 'LINK_DUPLICATE' }] } });
		const c = await getTasksClient();
		const r = await c.submit({ assignmentId: AID, taskId: 't', nonce: 'n', outcome: 'captured', reason: '', withoutFiles: false });
		expect(r).toEqual({ linksAccepted: 2, linksRejected: [{ index: 0, link: 'l', code: 'LINK_DUPLICATE' }] });
	});

	it('takes shared files and links in their record forms', async () => {
		model.setShared({
			files: [{ id: 'f1', name: 'a.png', bytes: 5 }, { name: 'no id' }],
			links: [{ url: 'https://x.com/a', previewText: '  many \n\n spaces  ' }, { url: 'https://x.com/b', previewText: '   ' }, { previewText: 'x' }]
		});
		const c = await getTasksClient();
		expect(await c.shareTake()).toEqual([{ id: 'f1', name: 'a.png', mime: '', bytes: 5 }]);
		expect(await c.shareLinksTake()).toEqual([{ url: 'https://x.com/a', previewText: 'many spaces' }, { url: 'https://x.com/b' }]);
	});
});

describe('chunks without raw bodies', () => {
	beforeEach(() => install({ rawIpc: false }));

	it.each([
		[0, [true]],
		[CHUNK_BYTES, [true]],
		[CHUNK_BYTES + 1, [false, true]]
	])('%i bytes go up in pieces', async (size, lasts) => {
		const c = await getTasksClient();
		const bytes = size === 0 ? new Uint8Array(0) : png(size, size % 251);
		if (size === 0) {
			await expect(c.draftAdd(AID, bytes, null)).rejects.toMatchObject({ code: 'UNSUPPORTED_FILE_TYPE' });
		} else {
			const f = await c.draftAdd(AID, bytes, ['image/png']);
			expect(f.size).toBe(size);
			expect(Array.from(await c.draftRead(AID, f.sha256))).toEqual(Array.from(bytes));
			const reads = model.calls('tasks_draft_read_chunk');
			expect(reads.map((r) => r.args.offset)).toEqual(size > CHUNK_BYTES ? [0, CHUNK_BYTES] : [0]);
		}
		const chunks = model.calls('tasks_draft_add_chunk');
		expect(chunks.map((x) => x.args.last)).toEqual(lasts);
		expect(chunks.map((x) => x.args.index)).toEqual(lasts.map((_, i) => i));
		expect(new Set(chunks.map((x) => x.args.uploadId)).size).toBe(1);
		expect(chunks[0].args.uploadId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
		expect(model.calls('tasks_draft_add').length).toBe(0);
	});

	describe('upload ids', () => {
		afterEach(() => vi.unstubAllGlobals());
		const V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
		it.each([
			['the platform generator', () => webcrypto],
			['random bytes only', () => ({ getRandomValues: (b: Uint8Array) => webcrypto.getRandomValues(b) })],
			['no crypto at all', () => undefined]
		])('are version-4 UUIDs with %s', (_, crypto) => {
			vi.stubGlobal('crypto', crypto());
			const ids = [uploadId(), uploadId()];
			for (const id of ids) expect(id).toMatch(V4);
			expect(ids[0]).not.toBe(ids[1]);
		});
	});

	it.each([
		['total 0 answers an empty buffer', [{ total: 0, dataB64: 'AAAA' }], []],
		['a total that changes', [{ total: 4, dataB64: btoa('ab') }, { total: 5, dataB64: btoa('cd') }], 'INTERNAL'],
		['an empty piece', [{ total: 4, dataB64: '' }], 'INTERNAL'],
		['a piece past the total', [{ total: 2, dataB64: btoa('abc') }], 'INTERNAL'],
		['a total above 25 MiB', [{ total: 26214401, dataB64: '' }], 'INTERNAL'],
		['no data text', [{ total: 1 }], 'INTERNAL'],
		['two pieces', [{ total: 4, dataB64: btoa('ab') }, { total: 4, dataB64: btoa('cd') }], [97, 98, 99, 100]]
	])('%s', async (_, answers, expected) => {
		const queue = answers.slice();
		installStandInBridge(globalThis, { answers: {} });
		(globalThis as unknown as { __standIn: { answers: Record<string, unknown> } }).__standIn.answers.tasks_draft_read_chunk = () => queue.shift();
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		const got = await readInChunks(AID, 'a'.repeat(64)).then(
			(b) => Array.from(b),
			(e) => e.code
		);
		expect(got).toEqual(expected);
	});
});

describe('the raw channel', () => {
	const rawCalls = (name: string) => model.calls(name).filter((c) => c.channel === 'raw');

	it('adds and reads whole files through it, with the bridge header and no base64', async () => {
		install({ rawChannel: true });
		const c = await getTasksClient();
		const bytes = png(300, 3);
		const f = await c.draftAdd(AID, bytes, ['image/png']);
		expect(f).toMatchObject({ size: 300, mime: 'image/png' });
		const [add] = rawCalls('tasks_draft_add');
		expect(add.headers).toMatchObject({ 'x-quelvo-bridge': '1', 'x-assignment-id': AID, 'x-file-types': 'image/png', 'content-type': 'application/octet-stream' });
		expect(add.body).toEqual(Array.from(bytes));
		expect(Array.from(await c.draftRead(AID, f.sha256))).toEqual(Array.from(bytes));
		expect(rawCalls('tasks_draft_read')[0].args).toEqual({ assignmentId: AID, sha256: f.sha256 });
		expect(model.log.filter((x) => x.channel !== 'raw' && x.name.startsWith('tasks_draft_'))).toEqual([]);
	});

	it('sends pieces as raw bodies with their arguments in headers, and reads pieces with their total', async () => {
		install({ rawChannel: true, rawIpc: false });
		const c = await getTasksClient();
		const bytes = png(CHUNK_BYTES * 2 + 5, 9);
		const f = await c.draftAdd(AID, bytes, ['image/png', 'image/webp']);
		const chunks = rawCalls('tasks_draft_add_chunk');
		expect(chunks.map((x) => [x.headers?.['x-chunk-index'], x.headers?.['x-last-chunk'], x.body?.length])).toEqual([
			['0', 'false', CHUNK_BYTES],
			['1', 'false', CHUNK_BYTES],
			['2', 'true', 5]
		]);
		expect(new Set(chunks.map((x) => x.headers?.['x-upload-id'])).size).toBe(1);
		expect(chunks[0].headers?.['x-file-types']).toBe('image/png,image/webp');
		expect(Array.from(await c.draftRead(AID, f.sha256))).toEqual(Array.from(bytes));
		expect(rawCalls('tasks_draft_read_chunk').map((x) => x.args.offset)).toEqual([0, CHUNK_BYTES, CHUNK_BYTES * 2]);
		expect(model.calls('tasks_draft_add_chunk').filter((x) => x.channel !== 'raw')).toEqual([]);
	});

	it('hands the commands\' errors on as task errors', async () => {
		install({ rawChannel: true });
		const c = await getTasksClient();
		await c.draftAdd(AID, png(10), null);
		await expect(c.draftAdd(AID, png(10), null)).rejects.toEqual({ code: 'DUPLICATE_FILE', message: 'This image is already in the draft.' });
		await expect(c.draftAdd(AID, png(26214401), null)).rejects.toEqual({ code: 'FILE_TOO_LARGE', message: 'The file is larger than 25 MB.' });
		await expect(c.draftRead(AID, 'f'.repeat(64))).rejects.toEqual({ code: 'BAD_ARGUMENT', message: 'no such file in the draft' });
	});

	it.each([
		['a failed request', () => Promise.reject(new TypeError('Load failed'))],
		['an answer without its total', () => Promise.resolve(new Response(new Uint8Array([1]), { headers: { 'Content-Type': 'application/octet-stream' } }))],
		['a refusal of the shell', () => Promise.resolve(new Response('"the raw channel serves only the application\'s own pages"', { status: 403, headers: { 'Content-Type': 'application/json' } }))]
	])('turns %s into INTERNAL and logs it', async (_, reply) => {
		install({ rawChannel: true });
		const fetchSpy = vi.spyOn(globalThis, 'fetch').mockImplementation(reply as () => Promise<Response>);
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		await expect(readInChunks(AID, 'a'.repeat(64))).rejects.toMatchObject({ code: 'INTERNAL' });
		expect(fetchSpy).toHaveBeenCalled();
		expect(warn).toHaveBeenCalled();
		fetchSpy.mockRestore();
		warn.mockRestore();
	});
});
