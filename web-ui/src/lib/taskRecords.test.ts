import { describe, expect, it } from 'vitest';
import {
	cutText,
	isSupportedTask,
	normalizeEmpty,
	normalizePlatforms,
	normalizeProgress,
	normalizeQuestion,
	normalizeTask,
	normalizeTasksList,
	platformDisplayName,
	safeHttpsUrl,
	taskDisplayName,
	taskEstimate,
	taskKind,
	taskOpenKind,
	taskOpenUrl
} from './taskRecords';

const offer = (id: string, extra: Record<string, unknown> = {}) => ({ assignment_id: id, type: 'social_profile_links', ...extra });

describe('the task list', () => {
	it('keeps an assignment listed as active and as an offer only in active, and each id once', () => {
		const list = normalizeTasksList({
			enabled: true,
			active: [offer('a'), offer('a')],
			offers: [offer('a'), offer('b'), offer('b'), { type: 'x' }, 'junk'],
			submitted: [{ assignment_id: 's' }, { assignment_id: 's' }, {}],
			empty: { reason: 'none' }
		});
		expect(list.active.map((i) => i.assignment_id)).toEqual(['a']);
		expect(list.offers.map((i) => i.assignment_id)).toEqual(['b']);
		expect(list.submitted.map((i) => i.assignment_id)).toEqual(['s']);
		expect(list.empty).toBeUndefined();
	});

	it.each([
		['not an object', 'x', { enabled: false, tasks_waiting: false, offers: [], active: [], submitted: [] }],
		['an array', [], { enabled: false, tasks_waiting: false, offers: [], active: [], submitted: [] }],
		['truthy flags that are not true', { enabled: 1, tasks_waiting: 'yes', offers: {} }, { enabled: false, tasks_waiting: false, offers: [], active: [], submitted: [] }],
		[
			'empty lists keep the empty state',
			{ enabled: true, empty: { reason: 'weekly_limit' }, waiting_count: 3 },
			{ enabled: true, tasks_waiting: false, offers: [], active: [], submitted: [], waiting_count: 3, empty: { reason: 'weekly_limit' } }
		],
		['an unsafe waiting count is dropped', { enabled: true, waiting_count: 2 ** 53 }, { enabled: true, tasks_waiting: false, offers: [], active: [], submitted: [] }]
	])('%s', (_, raw, expected) => {
		expect(normalizeTasksList(raw)).toEqual(expected);
	});
});

describe('one task', () => {
	it.each([
		['tenths decide', { points_dz: 15, points: 9 }, { points_dz: 15, points: 1.5 }],
		['tenths as a text give no points even with a plain value', { points_dz: '15', points: 2 }, {}],
		['without tenths the plain value is rounded to tenths', { points: 2.04 }, { points_dz: 20, points: 2 }],
		['a null tenths field lets the plain value count', { points_dz: null, points: 1 }, { points_dz: 10, points: 1 }],
		['negative points', { points: -1 }, {}]
	])('points: %s', (_, raw, expected) => {
		const t = normalizeTask(offer('a', raw))!;
		expect({ points_dz: t.points_dz, points: t.points }).toEqual({ points_dz: undefined, points: undefined, ...expected });
	});

	it.each([
		[[' Image/PNG ', 'image/gif', 'image/png', 'image/webp'], ['image/png', 'image/webp']],
		[['image/gif'], undefined],
		['image/png', undefined]
	])('file types %j', (raw, expected) => {
		expect(normalizeTask(offer('a', { file_types: raw }))!.file_types).toEqual(expected);
	});

	it.each([
		[{ kind: 'profile', expected: '@name' }, { kind: 'profile', expected: 'name' }],
		[{ kind: 'profile', expected: ' @ ' }, undefined],
		[{ kind: 'profile', expected: '@' }, undefined],
		[{ kind: 'profile', expected: 'a', label: '  Alice ' }, { kind: 'profile', expected: 'a', label: 'Alice' }],
		[{ kind: 'post', expected: 'a' }, undefined]
	])('confirm %j', (raw, expected) => {
		expect(normalizeTask(offer('a', { confirm: raw }))!.confirm).toEqual(expected);
	});

	it('keeps the known reasons once in their order, and only bounded numbers', () => {
		const t = normalizeTask(
			offer('a', {
				reasons: ['link_broken', 'nope', 'no_comments', 'link_broken'],
				max_files: 2.5,
				min_files: -1,
				due_minutes: 1.5,
				estimated_seconds: 30,
				links_since: 'not a time',
				can_accept: 'false',
				ocr: { want: 'lines', langs: [' pl ', '', 3], timeout_ms: 0 }
			})
		)!;
		expect(t.reasons).toEqual(['link_broken', 'no_comments']);
		expect(t.max_files).toBe(2.5);
		expect(t.min_files).toBeUndefined();
		expect(t.due_minutes).toBeUndefined();
		expect(t.estimated_seconds).toBe(30);
		expect(t.links_since).toBeUndefined();
		expect(t.can_accept).toBeUndefined();
		expect(t.ocr).toEqual({ want: 'lines', langs: ['pl'] });
		expect(t.task_id).toBe('');
	});
});

describe('progress', () => {
	it.each([
		['limit null withholds it', { value: 2, limit: null }, { value: 2, limit_withheld: true }],
		['a limit as text drops the block', { value: 2, limit: '10' }, undefined],
		['a value that is not whole drops the block', { value: 1.5 }, undefined],
		['a period text that is not a string drops the block', { value: 1, period_text: 5 }, undefined],
		['period seconds need a reset time or the seconds left', { value: 1, period_seconds: 14400 }, { value: 1 }],
		['period seconds with the seconds left', { value: 1, period_seconds: 14400, remaining_seconds: 60 }, { value: 1, period_seconds: 14400, remaining_seconds: 60 }],
		['thirteen steps keep the block without steps', { value: 1, steps_done: 1, steps_total: 13, steps_text: 'x' }, { value: 1 }],
		['more steps done than exist', { value: 1, steps_done: 3, steps_total: 2 }, { value: 1 }],
		['steps with a text', { value: 1, steps_done: 0, steps_total: 12, steps_text: 's' }, { value: 1, steps_done: 0, steps_total: 12, steps_text: 's' }],
		['only paused true counts', { value: 0, period_paused: 'true' }, { value: 0 }]
	])('%s', (_, raw, expected) => {
		expect(normalizeProgress(raw)).toEqual(expected);
	});

	it('cuts the goal to 200 code points, trailing space removed', () => {
		const goal = 'a'.repeat(198) + ' 😀😀😀';
		const p = normalizeProgress({ value: 0, goal_text: goal })!;
		expect(p.goal_text).toBe('a'.repeat(198) + '…');
		expect(normalizeProgress({ value: 0, goal_text: '😀'.repeat(200) })!.goal_text).toBe('😀'.repeat(200));
	});
});

describe('platforms, empty state and questions', () => {
	it('reads at most 64 options, each id once, and the selected texts', () => {
		const options = Array.from({ length: 70 }, (_, i) => ({ id: i === 1 ? 'o0' : `o${i}`, label: `L${i}`, account_needed: i === 2 ? false : 0 }));
		const b = normalizePlatforms({ needs_choice: true, options, selected: ['o3', 'o3', 7, ''], text: 'pick' })!;
		expect(b.options.length).toBe(63);
		expect(b.options[1]).toEqual({ id: 'o2', label: 'L2', account_needed: false });
		expect(b.options[0].account_needed).toBe(true);
		expect(b.selected).toEqual(['o3']);
		expect(normalizePlatforms({ needs_choice: true, options: [{ id: 'a'.repeat(65), label: 'x' }] })).toBeUndefined();
		expect(normalizePlatforms({ needs_choice: 'yes', options: [{ id: 'a', label: 'x' }] })).toBeUndefined();
	});

	it.each([
		[{ reason: 'waiting', next_at: '2026-01-01T00:00:00Z' }, { reason: 'waiting', next_at: '2026-01-01T00:00:00Z' }],
		[{ reason: 'waiting' }, { reason: 'unknown' }],
		[{ reason: 'active_limit' }, { reason: 'active_limit' }],
		[{ reason: 'other' }, { reason: 'unknown' }],
		[{}, undefined]
	])('empty %j', (raw, expected) => {
		expect(normalizeEmpty(raw)).toEqual(expected);
	});

	const choices = (n: number, label = 'x') => Array.from({ length: n }, (_, i) => ({ id: `c${i}`, label }));
	it.each([
		['32 choices', { text: 'q', kind: 'choice', choices: choices(32) }, 32],
		['a 33rd valid choice', { text: 'q', kind: 'choice', choices: choices(33) }, undefined],
		['a label of 201 characters', { text: 'q', kind: 'choice', choices: choices(1, 'l'.repeat(201)) }, undefined],
		['bad and repeated ids are skipped', { text: 'q', kind: 'choice', choices: [{ id: 'a b', label: 'x' }, { id: 'a', label: 'x' }, { id: 'a', label: 'y' }] }, 1],
		['no valid choice', { text: 'q', kind: 'choice', choices: [{ id: 'a' }] }, undefined]
	])('choice question: %s', (_, raw, count) => {
		const q = normalizeQuestion(raw);
		expect(q && q.kind === 'choice' ? q.choices.length : undefined).toBe(count);
	});

	it('keeps only well-formed date bounds and whole number bounds', () => {
		expect(normalizeQuestion({ text: 'q', kind: 'date', earliest: '2025-01-01', latest: '2025-1-1' })).toEqual({ text: 'q', kind: 'date', earliest: '2025-01-01' });
		expect(normalizeQuestion({ text: 'q', kind: 'number', min: 1, max: 2.5 })).toEqual({ text: 'q', kind: 'number', min: 1 });
		expect(normalizeQuestion({ text: 'q'.repeat(2001), kind: 'number' })).toBeUndefined();
	});
});

describe('types, labels and links', () => {
	const q = { text: 'q', kind: 'choice', choices: [{ id: 'a', label: 'A' }] };
	it.each([
		['links task with since', offer('a', { links_since: '2026-01-01T00:00:00Z' }), true],
		['links task without since', offer('a'), false],
		['post task without confirm', { assignment_id: 'a', type: 'social_post_screenshot' }, false],
		['post task with confirm', { assignment_id: 'a', type: 'social_post_comments', confirm: { kind: 'profile', expected: 'x' } }, true],
		['answer task with a bad question', { assignment_id: 'a', type: 'social_answer', question: { ...q, choices: [] } }, false],
		['answer task', { assignment_id: 'a', type: 'social_answer', question: q }, true],
		['other type', { assignment_id: 'a', type: 'survey' }, false]
	])('supported: %s', (_, raw, expected) => {
		expect(isSupportedTask(normalizeTask(raw))).toBe(expected);
	});

	it.each([
		[{ type: 'social_answer', open_kind: 'post', open_url: 'o' }, 'post', 'o', 'answer'],
		[{ type: 'social_answer', open_kind: 'page', open_url: 'o', question: { kind: 'date' } }, null, 'o', 'answer-date'],
		[{ type: 'social_post_comments', post_url: 'p' }, 'post', 'p', 'screenshot-comments'],
		[{ type: 'social_profile_links', profile_url: 'r' }, 'profile', 'r', 'post-links'],
		[{ type: 'survey', profile_url: 'r' }, 'profile', 'r', null]
	])('%j opens %s at %s, kind %s', (item, kind, url, k) => {
		const it = item as Parameters<typeof taskOpenKind>[0] & Parameters<typeof taskKind>[0];
		expect(taskOpenKind(it)).toBe(kind);
		expect(taskOpenUrl(it as Parameters<typeof taskOpenUrl>[0])).toBe(url);
		expect(taskKind(it)).toBe(k);
	});

	it.each([
		['answer-choice', undefined, { short: '20 s', spoken: 'about 20 seconds' }],
		['post-links', undefined, { short: '2 m', spoken: 'about 2 minutes' }],
		['answer', 89, { short: '1 m', spoken: 'about 1 minute' }],
		['answer', 59, { short: '59 s', spoken: 'about 59 seconds' }],
		['answer', 0, { short: '1 m', spoken: 'about 1 minute' }]
	] as const)('estimate %s %s', (kind, seconds, expected) => {
		expect(taskEstimate(kind, seconds)).toEqual(expected);
	});

	it.each([
		[' Twitter ', 'X'],
		['tiktok', 'TikTok'],
		['reddit', 'Reddit'],
		['', '']
	])('platform %j is %j', (id, name) => expect(platformDisplayName(id)).toBe(name));

	it('names a task by its label, else by the host of its first link', () => {
		expect(taskDisplayName({ profile_label: 'Alice', profile_url: 'https://x.com/a' })).toBe('Alice');
		expect(taskDisplayName({ post_url: 'https://www.tiktok.com/@a/video/1' })).toBe('www.tiktok.com');
		expect(taskDisplayName({ open_url: 'nope' })).toBe('');
	});

	it.each([
		[' https://x.com/a ', 'https://x.com/a'],
		['http://x.com/a', null],
		['https://user:pw@x.com/', null],
		['javascript:alert(1)', null],
		['https:///nohost', 'https://nohost/'],
		['not a url', null]
	])('safe link %j', (raw, expected) => expect(safeHttpsUrl(raw)).toBe(expected));

	it('cuts a text to N code points with an ellipsis', () => {
		expect(cutText('abcdef', 4)).toBe('abc…');
		expect(cutText('abcd', 4)).toBe('abcd');
	});
});
