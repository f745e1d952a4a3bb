import { describe, expect, it } from 'vitest';
import { normalizeTask, normalizeTasksList } from './taskRecords';
import {
	addHint,
	answerProblem,
	answerReadiness,
	challengeLine,
	checkFiles,
	clockFigure,
	countTip,
	createDraftQueue,
	cropOutputType,
	emptyNoteWords,
	filesProblem,
	isTranslationShot,
	NO_TIMER,
	normaliseAnswer,
	nothingReasons,
	outsideRange,
	periodReading,
	pointsText,
	profileHandleFound,
	progressCells,
	rangeWords,
	shownAnswer,
	sizeText,
	stepPeriodTimer,
	subjectOf
} from './taskPages';

const NOW = Date.parse('2026-03-01T12:00:00Z');

describe('progress cells and the count', () => {
	it.each([
		['no progress: 20 empty cells', undefined, { value: 0, limit: 20, lit: 0, waiting: 0, cells: 20 }],
		['lit then waiting', { value: 3, pending: 5, limit: 6 }, { value: 3, limit: 6, lit: 3, waiting: 3, cells: 6 }],
		['a limit of 25 shows no cells', { value: 1, limit: 25 }, { value: 1, limit: 25, lit: 0, waiting: 0, cells: 0 }],
		['a limit of 0 counts as 20', { value: 1, limit: 0 }, { value: 1, limit: 20, lit: 1, waiting: 0, cells: 20 }],
		['a withheld limit', { value: 2, limit_withheld: true }, { value: 2, limit: null, lit: 0, waiting: 0, cells: 0 }]
	])('%s', (_, p, e) => {
		const r = progressCells(p);
		expect({ value: r.value, limit: r.limit, lit: r.cells.filter((c) => c === 'lit').length, waiting: r.cells.filter((c) => c === 'waiting').length, cells: r.cells.length }).toEqual(e);
	});

	it('without progress the tip reads the default challenge and the clock note', () => {
		expect(countTip(undefined, NO_TIMER)).toEqual(['Challenge: complete 20 tasks in 4 hours!', 'The clock starts when you finish your first task.']);
		expect(challengeLine({ value: 0, limit: 1, period_seconds: 5400, remaining_seconds: 1 })).toBe('Challenge: complete 1 task in 90 minutes!');
		expect(challengeLine({ value: 0, limit: 2, period_seconds: 3600, remaining_seconds: 1 })).toBe('Challenge: complete 2 tasks in 1 hour!');
		expect(challengeLine({ value: 0, limit_withheld: true, goal_text: 'Do your best' })).toBe('Do your best');
	});

	it.each([
		[15, '1.5'],
		[20, '2.0'],
		[undefined, '']
	])('points %s read %s', (dz, text) => expect(pointsText(dz)).toBe(text));
});

describe('the empty note', () => {
	const snap = (raw: Record<string, unknown>) => normalizeTasksList({ enabled: true, ...raw });
	it.each([
		['waiting 90 s ahead', { empty: { reason: 'waiting', next_at: new Date(NOW + 90_000).toISOString() } }, null, 'Next task in 2 min'],
		['the status text before the reason', { status_text: '  Back at 6 ', empty: { reason: 'none' } }, null, 'Back at 6'],
		['none', { empty: { reason: 'none' } }, null, 'All caught up'],
		['not for you', { empty: { reason: 'not_for_you' } }, null, 'All caught up'],
		['active limit', { empty: { reason: 'active_limit' } }, null, 'One task at a time'],
		['weekly limit', { empty: { reason: 'weekly_limit' } }, null, "That's all for this week."],
		['waiting, fetched away from the list', { tasks_waiting: true }, 'app', 'Tasks are waiting — touch to see them'],
		['waiting, fetched on the list', { tasks_waiting: true }, 'screen', 'No tasks right now. New ones will show up here.'],
		['nothing at all', {}, null, 'No tasks right now. New ones will show up here.']
	] as const)('%s', (_, raw, asked, words) => {
		expect(emptyNoteWords(snap(raw), NOW, asked, false)).toBe(words);
	});
});

describe('the period timer', () => {
	const p = (remaining: number, extra = {}) => ({ value: 0, remaining_seconds: remaining, ...extra });
	const at = (ms: number) => new Date(ms).toISOString();

	it('keeps counting down when the seconds left go up by 30 between polls, and restarts on a jump of an hour', () => {
		let t = stepPeriodTimer(NO_TIMER, periodReading(p(3600), at(NOW)), NOW);
		expect(t.leftMs).toBe(3_600_000);
		t = stepPeriodTimer(t, periodReading(p(3600 - 60 + 30), at(NOW + 60_000)), NOW + 60_000);
		expect(t.leftMs).toBe(3_540_000);
		t = stepPeriodTimer(t, periodReading(p(3500 + 3600), at(NOW + 120_000)), NOW + 120_000);
		expect(t.leftMs).toBe(7_100_000);
	});

	it('holds a paused period still and has no timer once the period is over', () => {
		const t = stepPeriodTimer(NO_TIMER, periodReading(p(100, { period_paused: true }), at(NOW)), NOW + 50_000);
		expect([t.leftMs, t.stands]).toEqual([100_000, true]);
		expect(stepPeriodTimer(t, periodReading(p(0), at(NOW)), NOW).said).toBeNull();
		expect(periodReading({ value: 0, period_paused: true }, at(NOW))).toBeNull();
		expect(periodReading({ value: 0, resets_at: at(NOW + 5000) }, undefined)).toEqual({ paused: false, endMs: NOW + 5000 });
	});

	it('shows hours, minutes and seconds', () => {
		expect(clockFigure(14_400_000)).toBe('4:00:00');
		expect(clockFigure(61_999)).toBe('0:01:01');
	});
});

describe('screenshots', () => {
	const file = (name: string, type: string, size: number) => ({ name, type, size });
	it('stores the first file and refuses the others with max_files 3 and two stored', () => {
		const r = checkFiles([file('a.png', 'image/png', 10), file('b.png', 'image/png', 10), file('c.png', 'image/png', 10)], { max_files: 3 }, 2);
		expect(r.accepted.map((f) => f.name)).toEqual(['a.png']);
		expect(r.rejected.map((x) => x.message)).toEqual(['This task takes up to 3 screenshots.', 'This task takes up to 3 screenshots.']);
	});

	it.each([
		['an empty file', file('a.png', 'image/png', 0), {}, 'UNSUPPORTED_FILE_TYPE: Only PNG, JPEG, WebP or HEIC images can be added.'],
		['an empty file for typed task', file('a.png', 'image/png', 0), { file_types: ['image/png', 'image/jpeg'] }, 'FILE_TYPE_NOT_TAKEN: This task takes PNG or JPEG screenshots.'],
		['a text file', file('notes.txt', 'text/plain', 5), {}, 'UNSUPPORTED_FILE_TYPE: Only PNG, JPEG, WebP or HEIC images can be added.'],
		['an unknown type without extension', file('shot', '', 5), {}, 'ok'],
		['an octet stream with a .heic name', file('x.HEIC', 'application/octet-stream', 5), {}, 'ok'],
		['an octet stream with a long odd extension', file('x.abcdefg', 'application/octet-stream', 5), {}, 'ok'],
		['6 MB against a cap of 5 MB', file('a.png', 'image/png', 6_000_000), { max_file_bytes: 5_242_880 }, 'FILE_TOO_LARGE: This file is larger than 5 MB.'],
		['one byte over 25 MB', file('a.png', 'image/png', 26_214_401), {}, 'FILE_TOO_LARGE: This file is larger than 25 MB.'],
		['exactly 25 MB', file('a.png', 'image/png', 26_214_400), { max_file_bytes: 30_000_000 }, 'ok']
	])('%s', (_, f, task, expected) => {
		const r = checkFiles([f], task, 0);
		expect(r.accepted.length ? 'ok' : `${r.rejected[0].code}: ${r.rejected[0].message}`).toBe(expected);
	});

	it.each([
		[0, { min_files: 1 }, 'captured', 'Add at least 1 screenshot to send.'],
		[1, { min_files: 2 }, 'captured', 'Add at least 2 screenshots to send.'],
		[0, { min_proof_files: 1, min_files: 3 }, 'nothing_to_capture', 'Add one screenshot that shows this, then send.'],
		[1, { min_proof_files: 2 }, 'nothing_to_capture', 'Add 2 screenshots that show this, then send.'],
		[4, { max_files: 2 }, 'captured', 'This task takes up to 2 screenshots. Remove 2.'],
		[1, { min_files: 1, max_files: 1 }, 'captured', null]
	] as const)('%i files of %j for %s', (n, task, outcome, words) => expect(filesProblem(n, task, outcome)).toBe(words));

	it('words sizes, hints and crop types', () => {
		expect([sizeText(500), sizeText(1536), sizeText(1_048_576), sizeText(1_572_864)]).toEqual(['1 KB', '2 KB', '1 MB', '1.5 MB']);
		expect(addHint({ max_files: 1 })).toBe('PNG, JPEG, WebP or HEIC · up to 1 file');
		expect(addHint({ file_types: ['image/webp'] })).toBe('WebP');
		expect(cropOutputType('image/heic', undefined)).toBe('image/png');
		expect(cropOutputType('image/jpeg', ['image/jpeg'])).toBe('image/jpeg');
		expect(cropOutputType('image/png', ['image/webp', 'image/heic'])).toBe('image/webp');
		expect(cropOutputType('image/png', ['image/heic'])).toBeNull();
	});

	it('runs queued operations one after another, a failure reaching only its caller', async () => {
		const order: string[] = [];
		let busy = false;
		const q = createDraftQueue((b) => (busy = b));
		let release!: () => void;
		const gate = new Promise<void>((r) => (release = r));
		const first = q.run(() => gate.then(() => void order.push('first')));
		const second = q.run(async () => {
			order.push('second');
			throw new Error('x');
		});
		const third = q.run(async () => void order.push('third'));
		expect(busy).toBe(true);
		release();
		await first;
		await expect(second).rejects.toThrow('x');
		await third;
		expect(order).toEqual(['first', 'second', 'third']);
		expect(busy).toBe(false);
	});
});

describe('answers', () => {
	const number = { text: 'q', kind: 'number' as const, min: 3, max: 10 };
	const date = { text: 'q', kind: 'date' as const, earliest: '2025-01-01', latest: '2025-06-30' };
	const choice = { text: 'q', kind: 'choice' as const, choices: [{ id: 'yes', label: 'Yes, it is' }] };

	it.each([
		[number, ' 007 ', '7', null],
		[number, '000', '0', null],
		[number, '', '', 'Enter a number to send.'],
		[number, '1.5', '1.5', 'Enter a whole number, digits only.'],
		[number, '1'.repeat(33), '1'.repeat(33), 'This number is too long.'],
		[date, '2025-3-5', '2025-3-5', 'Choose a date.'],
		[date, '', '', 'Choose a date to send.'],
		[choice, 'no', 'no', 'Choose one of the answers.'],
		[choice, '', '', 'Choose an answer to send.'],
		[choice, 'yes', 'yes', null]
	])('%j: %j normalises to %j', (q, text, norm, problem) => {
		expect(normaliseAnswer(q, text)).toBe(norm);
		expect(answerProblem(q, normaliseAnswer(q, text))).toBe(problem);
	});

	it.each([
		['a problem blocks', '', '', false, '', { ready: false, blocker: 'Enter a number to send.' }],
		['busy: no blocker yet', '5', '', true, '', { ready: false, blocker: null }],
		['not stored yet', '5', '', false, '', { ready: false, blocker: 'Saving your answer…' }],
		['refused', '5', '', false, 'This answer can’t be sent.', { ready: false, blocker: 'This answer can’t be sent.' }],
		['stored', '05', '5', false, '', { ready: true, blocker: null }]
	])('%s', (_, field, stored, busy, error, expected) => {
		expect(answerReadiness(number, field, stored, busy, error)).toEqual(expected);
	});

	it('words the range and what lies outside it, and shows answers as read', () => {
		expect([rangeWords(number), rangeWords({ text: 'q', kind: 'number', min: 1 }), rangeWords({ text: 'q', kind: 'number', max: 9 })]).toEqual(['From 3 to 10.', '1 or more.', 'Up to 9.']);
		expect([outsideRange(number, '2'), outsideRange(number, '99999999999999999999999'), outsideRange(number, '10')]).toEqual([true, true, false]);
		expect([outsideRange(date, '2025-07-01'), outsideRange(date, '2025-06-30')]).toEqual([true, false]);
		expect(shownAnswer(date, '2025-03-05')).toBe('Mar 5, 2025');
		expect(shownAnswer(choice, 'yes')).toBe('Yes, it is');
		expect(shownAnswer(choice, 'maybe')).toBe('maybe');
	});
});

describe('the profile check', () => {
	it.each([
		[['Great day. posted by alice_b.'], true],
		['@Alice_B wrote this'.split('|'), true],
		[['alice_bob was here'], false],
		[['see site/alice_b'], false],
		[['mail x@alice_b'], false],
		[['(@alice_b)'], true],
		[['alice_b.com'], false],
		[['by alice_b...'.slice(0, 10)], true],
		[['nothing', 'ALICE_B'], true]
	])('%j', (texts, found) => expect(profileHandleFound('@alice_b', texts)).toBe(found));

	it('never finds an empty handle', () => expect(profileHandleFound(' @ ', ['@'])).toBe(false));

	it.each([
		['Post text\nSee original', true],
		['See originality', false],
		['  ZOBACZ ORYGINAŁ · Oceń', true],
		['Hide translation', true],
		['Rate this translation\r\nok', true],
		['text see original', false]
	])('%j looks translated: %s', (text, marked) => expect(isTranslationShot(text)).toBe(marked));
});

describe('subjects and reasons', () => {
	it('names the subject by its label or site, and shows the link without www and trailing slash', () => {
		const t = normalizeTask({ assignment_id: 'a', type: 'social_profile_links', profile_url: 'https://www.x.com/alice/' })!;
		expect(subjectOf(t, 'https://www.x.com/alice/')).toEqual({ name: 'x.com', link: 'x.com/alice', site: 'x.com' });
	});

	it.each([
		[{ type: 'social_profile_links' }, ['profile_private', 'profile_not_found', 'link_broken']],
		[{ type: 'social_post_screenshot' }, ['post_not_found', 'post_private', 'link_broken']],
		[{ type: 'social_answer' }, ['link_broken']],
		[{ type: 'social_answer', open_kind: 'profile' }, ['no_new_posts', 'profile_private', 'profile_not_found', 'link_broken']],
		[{ type: 'social_post_comments', reasons: ['no_comments', 'wrong_profile'] }, ['no_comments', 'wrong_profile']]
	])('nothing reasons of %j', (raw, reasons) => {
		expect(nothingReasons(normalizeTask({ assignment_id: 'a', ...raw })!)).toEqual(reasons);
	});
});
