import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { installTasksModel } from '../../tests/support/tasksModel.js';
import { resetTasksClient } from './tasksClient';
import { normalizeTask, type TaskItem } from './taskRecords';
import { deadlineCueFor, envelope, taskCuePatterns, vibrationFor } from './taskCues';

vi.mock('./navigate', () => ({ navigate: vi.fn(() => Promise.resolve()) }));
const share = await import('./shareIntake');
const { navigate } = await import('./navigate');

const links = (id: string, extra: Record<string, unknown> = {}) =>
	normalizeTask({ assignment_id: id, type: 'social_profile_links', links_since: '2020-01-01T00:00:00Z', max_links: 5, ...extra })!;
const post = (id: string, extra: Record<string, unknown> = {}) =>
	normalizeTask({ assignment_id: id, type: 'social_post_screenshot', confirm: { kind: 'profile', expected: 'a' }, max_files: 3, ...extra })!;
const answer = (id: string) => normalizeTask({ assignment_id: id, type: 'social_answer', question: { text: 'q', kind: 'number' }, max_files: 1 })!;

describe('cues', () => {
	it.each([
		['last', 'soft', [60, 90, 60]],
		['last', 'strong', [150, 117, 150]],
		['sent', 'strong', [88, 91, 138]],
		['tap', 'strong', [50]]
	] as const)('%s vibrates %s as %j', (cue, kind, pattern) => expect(vibrationFor(cue, kind)).toEqual(pattern));

	it('shapes a segment: zero at both ends, the level across the hold, a smooth rise', () => {
		const e = envelope(taskCuePatterns.new.hiss[0]);
		expect(e.length).toBe(129);
		expect([e[0], e[128]]).toEqual([0, 0]);
		// crest 0.5 hold 0.9: the level from u = 0.05 to 0.95
		expect(e[64]).toBeCloseTo(0.15);
		expect(e[10]).toBeCloseTo(0.15);
		expect(e[3]).toBeLessThan(0.15);
		const r = envelope(taskCuePatterns.new.rattle[0]);
		expect(Math.max(...r)).toBeCloseTo(0.15);
		expect(r[40]).toBeLessThan(r[70]);
	});

	it.each([
		[undefined, 'warn', null],
		['far', 'far', null],
		['far', 'warn', 'warn'],
		['far', 'last', 'last'],
		['warn', 'last', 'last'],
		['last', 'warn', null]
	] as const)('from %s to %s cues %s', (a, b, cue) => expect(deadlineCueFor(a, b)).toBe(cue));
});

describe('share targets and links', () => {
	it.each([
		['no assignment', [], 'none', 'none'],
		['one links task', [links('a')], 'no_files', 'one'],
		['an answer task only', [answer('a')], 'one', 'no_links'],
		['two post tasks', [post('a'), post('b')], 'choose', 'no_links'],
		['an unsupported task', [normalizeTask({ assignment_id: 'x', type: 'survey', max_files: 3 })!], 'no_files', 'no_links']
	])('%s', (_, active, files, linkChoice) => {
		const t = share.shareTargets(active as TaskItem[]);
		expect([t.files.kind, t.links.kind]).toEqual([files, linkChoice]);
	});

	it('merges each post once, after the draft, up to the ceiling, and notes what stayed out', () => {
		const target = links('a', { max_links: 3, links_since: '2012-01-01T00:00:00Z' });
		const r = share.mergeLinks(
			['https://x.com/a/status/100'],
			[
				'https://twitter.com/b/status/100',
				'not a link',
				'https://x.com/a/status/1234567890123456789',
				'https://mobile.x.com/z/status/1234567890123456789',
				'https://x.com/a/status/5',
				'https://example.com/one',
				'https://example.com/two'
			],
			target
		);
		expect(r.links).toEqual(['https://x.com/a/status/100', 'https://x.com/a/status/1234567890123456789', 'https://example.com/one']);
		expect([r.added, r.already, r.old, r.full]).toEqual([2, true, true, true]);
	});

	it('orders the notes with "Added to your task." first when something went in', () => {
		expect(share.shareNotes({ old: true, full: true }, true)).toEqual(['Added to your task.', 'Your task is full.', 'Too old for this task.']);
		expect(share.shareNotes({ already: true }, false)).toEqual(['Already in your task.']);
		expect(share.shareNotes({}, true)).toEqual([]);
	});
});

describe('taking and attaching', () => {
	let bridge: StandIn;
	beforeEach(() => {
		resetTasksClient();
		share.stopShareIntake();
		bridge = installStandInBridge(globalThis, {});
		installTasksModel(globalThis, {});
		vi.mocked(navigate).mockClear();
		(globalThis as Record<string, unknown>).location = { pathname: '/compute' };
	});

	it('takes the waiting items at start and on the event, one waiting link per post, and opens the list', async () => {
		(globalThis as unknown as { __tasks: { setShared: (s: unknown) => void } }).__tasks.setShared({
			files: [{ id: 'f1', name: 'a.png', mime: 'image/png', bytes: 3 }],
			links: [{ url: 'https://x.com/a/status/9' }, { url: 'https://twitter.com/b/status/9?s=1' }]
		});
		share.startShareIntake('/tasks');
		await vi.waitFor(() => expect(get(share.sharedLinks).length).toBe(1));
		expect(get(share.sharedFiles).map((f) => f.id)).toEqual(['f1']);
		expect(navigate).toHaveBeenCalledWith('/tasks');
		expect(bridge.listening('tasks://shared')).toBe(1);
		bridge.emit('tasks://shared');
		await vi.waitFor(() => expect(get(share.sharedFiles).length).toBe(2));
		expect(get(share.sharedLinks).length).toBe(1);
		share.stopShareIntake();
		expect(bridge.listening('tasks://shared')).toBe(0);
		expect(get(share.sharedFiles)).toEqual([]);
	});

	it('with the desktop answers nothing waits and nothing moves', async () => {
		share.startShareIntake('/tasks');
		await vi.waitFor(() => expect(bridge.names()).toContain('tasks_share_links_take'));
		expect(get(share.sharedFiles)).toEqual([]);
		expect(navigate).not.toHaveBeenCalled();
	});

	it('attaches as many screenshots as fit, discards the rest, and opens the task with the notes', async () => {
		const attached: string[][] = [];
		bridge.answers.tasks_share_attach = (a: { ids: string[] }) => {
			attached.push(a.ids);
			return { added: a.ids.map((id) => ({ sha256: id.padEnd(64, '0'), size: 1, mime: 'image/png' })), failed: [] };
		};
		bridge.answers.tasks_draft_list = () => [
			{ sha256: 'a'.repeat(64), size: 1, mime: 'image/png' },
			{ sha256: 'b'.repeat(64), size: 1, mime: 'image/png' }
		];
		share.sharedFiles.set(['f1', 'f2', 'f3'].map((id) => ({ id, name: id, mime: 'image/png', bytes: 1 })));
		const out = await share.attachShared(post('p'), null);
		expect(attached).toEqual([['f1']]);
		expect(bridge.names()).toContain('tasks_share_discard');
		expect(out).toEqual({ notes: ['Added to your task.', 'Your task is full.'], errors: [], open: 'p' });
		expect(get(share.shareSentences)).toEqual({ assignmentId: 'p', sentences: ['Added to your task.', 'Your task is full.'] });
		expect(get(share.sharedFiles)).toEqual([]);
	});

	it('a duplicate counts as already there; other failures become error lines', async () => {
		bridge.answers.tasks_share_attach = () => ({
			added: [],
			failed: [
				{ index: 0, code: 'DUPLICATE_FILE', message: 'x' },
				{ index: 1, code: 'DRAFT_FULL', message: 'y' }
			]
		});
		share.sharedFiles.set(['f1', 'f2'].map((id) => ({ id, name: id, mime: 'image/png', bytes: 1 })));
		const out = await share.attachShared(post('p', { max_files: undefined }), null);
		expect(out).toEqual({ notes: ['Already in your task.'], errors: ['No room for more screenshots. Remove some first.'], open: null });
	});
});
