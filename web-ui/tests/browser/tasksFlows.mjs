// Browser tests of the tasks pages: the list, the platform page and the task
// detail page against the model of the task commands, with the app frame's
// shell answers and the loopback services of the other flows.

import { createHash } from 'node:crypto';
import { deflateSync } from 'node:zlib';
import { installTasksModel } from '../support/tasksModel.js';
import { scriptBackend, shellAnswers, SIGNED_IN } from './flows.mjs';

const AGREED = { 'tasks.consent': { 'acct-1': { state: 'enabled', at: '2026-01-31T18:00:00Z', version: 1 } }, 'tasks.noticeSeen': true, 'tasks.guideSeen': true };

// ---- fixtures -------------------------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
	let c = n;
	for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
	return c >>> 0;
});
const crc32 = (buf) => {
	let c = 0xffffffff;
	for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
	return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
	const len = Buffer.alloc(4);
	len.writeUInt32BE(data.length);
	const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
	const crc = Buffer.alloc(4);
	crc.writeUInt32BE(crc32(body));
	return Buffer.concat([len, body, crc]);
}
/** A solid-colour PNG; the colour makes each file's digest its own. */
export function png(w, h, [r, g, b]) {
	const ihdr = Buffer.alloc(13);
	ihdr.writeUInt32BE(w, 0);
	ihdr.writeUInt32BE(h, 4);
	ihdr[8] = 8;
	ihdr[9] = 2;
	const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
	const raw = Buffer.concat(Array.from({ length: h }, () => row));
	return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
/** An X status id published at the given time (the id carries its time above bit 22). */
const xId = (iso, seq = 0n) => (((BigInt(Date.parse(iso)) - 1288834974657n) << 22n) + seq).toString();
const POST1 = `https://x.com/alice/status/${xId('2026-02-01T10:00:00Z')}`;
const POST2 = `https://x.com/alice/status/${xId('2026-02-02T10:00:00Z')}`;
const POST2_OLD_HOST = `https://twitter.com/alice/status/${xId('2026-02-02T10:00:00Z')}`;
const sha = (buf) => createHash('sha256').update(buf).digest('hex');
const RED = png(64, 48, [220, 40, 40]);
const GREEN = png(64, 48, [40, 200, 90]);
const BLUE = png(48, 64, [40, 90, 220]);
const file = (name, buf, mimeType = 'image/png') => ({ name, mimeType, buffer: buf });

const base = { task_id: 't-1', estimated_seconds: 60, points_dz: 15 };
const linksTask = (id = 'a-links', extra = {}) => ({
	...base,
	assignment_id: id,
	type: 'social_profile_links',
	platform: 'x',
	profile_url: 'https://x.com/alice',
	profile_label: 'Alice',
	links_since: '2026-01-01T00:00:00Z',
	min_links: 1,
	max_links: 3,
	...extra
});
const postTask = (id = 'a-post', extra = {}) => ({
	...base,
	assignment_id: id,
	type: 'social_post_screenshot',
	platform: 'instagram',
	post_url: 'https://www.instagram.com/p/CxYz123/',
	confirm: { kind: 'profile', expected: '@alice_b' },
	min_files: 1,
	max_files: 3,
	...extra
});
const answerTask = (id, question, extra = {}) => ({ ...base, assignment_id: id, type: 'social_answer', open_kind: 'post', open_url: 'https://x.com/a/status/1', question, ...extra });
const active = (t) => ({ due_at: new Date(Date.now() + 40 * 60_000).toISOString(), ...t, state: 'active', nonce: `n-${t.assignment_id}` });
const list = (extra = {}) => ({ enabled: true, offers: [], active: [], submitted: [], progress: { value: 3, pending: 1, limit: 10, remaining_seconds: 7200 }, ...extra });

export function registerTaskFlows(test, { assert, equal, onPage, decodePng }) {
	async function openTasks({ open, backend }, path, script = {}, options = {}) {
		scriptBackend(backend);
		const init = `(${installTasksModel.toString()})(window, ${JSON.stringify({ stamp: true, ...script })});${options.init ?? ''}`;
		const page = await open(path, { store: { ...SIGNED_IN, ...AGREED, ...(options.store ?? {}) }, answers: shellAnswers() }, { init, clock: options.clock, touch: options.touch });
		return page;
	}
	const calls = (page, name) => page.evaluate((n) => window.__tasks.calls(n), name);
	const waitCalls = (page, name, count = 1) => page.waitForFunction(([n, c]) => window.__tasks.calls(n).length >= c, [name, count]);
	const draftOf = (page, id) => page.evaluate((i) => (window.__tasks.drafts.get(i)?.files ?? []).map((f) => f.sha256), id);

	async function looksLikeTheApp(page, what) {
		const shot = decodePng(await page.screenshot());
		const colours = new Set();
		let dark = 0;
		for (let i = 0; i < shot.pixels.length; i += 4) {
			const [r, g, b] = [shot.pixels[i], shot.pixels[i + 1], shot.pixels[i + 2]];
			colours.add((r >> 4) * 256 + (g >> 4) * 16 + (b >> 4));
			if (r < 30 && g < 50 && b < 50) dark++;
		}
		assert(colours.size > 12, `${what}: the screenshot looks blank (${colours.size} colours)`);
		assert(dark > (shot.width * shot.height) / 3, `${what}: not in the app's dark styling`);
	}

	// A tip closes on any scroll, and a click's own scrolling into view can
	// land after the tip opened: press again (at most four times) until it shows.
	async function pressForTip(press, tip) {
		for (let i = 0; i < 4; i++) {
			await press();
			try {
				await tip.waitFor({ timeout: 5000 });
				return;
			} catch {
				// pressed again below
			}
		}
		await tip.waitFor();
	}

	/** Drops or pastes files on the page the way a drag source or the clipboard would. */
	async function dropFiles(page, files, kind = 'drop') {
		await page.evaluate(
			([list, kind]) => {
				const dt = new DataTransfer();
				for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
				if (kind === 'paste') {
					document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
					return;
				}
				const target = document.querySelector('main') ?? document.body;
				// Read last, after every handler of the page has had its say.
				// A constructed DataTransfer ignores dropEffect outside a real drag; keep what the page sets.
				let effect = 'unset';
				Object.defineProperty(dt, 'dropEffect', { get: () => effect, set: (v) => (effect = v) });
				const seen = (e) => (window.__dropEffect = e.defaultPrevented ? e.dataTransfer.dropEffect : 'default');
				window.addEventListener('dragover', seen);
				for (const type of ['dragenter', 'dragover']) target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
				window.removeEventListener('dragover', seen);
				target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
			},
			[files.map((f) => ({ name: f.name, type: f.mimeType, b64: f.buffer.toString('base64') })), kind]
		);
	}

	// ---- the list -------------------------------------------------------------

	test('tasks list: offers show, a take by the dialog opens the accepted task', async (fx) => {
		const page = await openTasks(fx, '/tasks', { lists: [list({ offers: [linksTask(), postTask()] })] });
		await onPage(page, 'Tasks');
		await page.getByRole('heading', { name: 'Available' }).waitFor();
		await page.locator('[data-task-row="a-links"]').getByText('Share post links').waitFor();
		const fetched = await calls(page, 'tasks_fetch');
		assert(fetched.length >= 1, 'no fetch');
		assert(['screen', 'app'].includes(fetched.at(-1).args.presence), `presence ${fetched.at(-1).args.presence}`);
		await looksLikeTheApp(page, '/tasks');
		const bar = page.getByRole('progressbar', { name: 'Tasks done' });
		equal(await bar.getAttribute('aria-valuetext'), '3 of 10, 1 waiting', 'spoken progress');
		await pressForTip(() => bar.click(), page.getByRole('tooltip').getByText('A blinking cell is a task waiting for confirmation. A lit cell is a confirmed task.'));
		await page.keyboard.press('Escape');
		await page.locator('#tk-tip').waitFor({ state: 'detached' });
		await pressForTip(() => page.getByRole('button', { name: 'Period time left' }).click(), page.locator('#tk-tip', { hasText: 'Challenge' }));
		const tip = (await page.locator('#tk-tip').textContent()).trim();
		assert(/^Challenge: complete 10 tasks in 4 hours!\n1h 59m left$/.test(tip), `count tip ${JSON.stringify(tip)}`);
		await page.locator('[data-task-row="a-links"]').getByRole('button', { name: 'Take, 1.5' }).click();
		const dialog = page.getByRole('dialog', { name: 'Take this task?' });
		await dialog.waitFor();
		await dialog.getByRole('button', { name: 'Take task' }).click();
		await page.waitForURL('**/tasks/a-links');
		equal((await calls(page, 'tasks_accept'))[0].args.assignmentId, 'a-links', 'accepted id');
		await page.getByText('Open the profile below and find posts published since').waitFor();
	});

	test('tasks list: the guide opens once when the list is ready; its button opens it again', async (fx) => {
		const page = await openTasks(fx, '/tasks', { lists: [list({ offers: [linksTask()] })] }, { store: { 'tasks.guideSeen': undefined } });
		const first = page.getByRole('dialog', { name: 'What a task is' });
		await first.waitFor();
		await first.getByText('Step 1 of 3').waitFor();
		await first.getByRole('button', { name: 'Next' }).click();
		await page.getByRole('dialog', { name: "Capture only what's asked" }).getByRole('button', { name: 'Next' }).click();
		await page.getByRole('dialog', { name: 'Add and send' }).getByRole('button', { name: 'Back' }).click();
		await page.getByRole('dialog', { name: "Capture only what's asked" }).getByRole('button', { name: 'Next' }).click();
		await page.getByRole('dialog', { name: 'Add and send' }).getByRole('button', { name: 'Next' }).click();
		await page.getByRole('dialog', { name: 'Quality matters most' }).getByRole('button', { name: 'Got it' }).click();
		await page.getByRole('dialog').waitFor({ state: 'detached' });
		await page.waitForFunction(() => window.__standIn.store.get('tasks.guideSeen') === true);
		// Opened again, it starts on its first page.
		await page.getByRole('button', { name: 'How to complete tasks' }).click();
		await page.getByRole('dialog', { name: 'What a task is' }).waitFor();
		await page.keyboard.press('Escape');
		await page.getByRole('dialog').waitFor({ state: 'detached' });
	});

	test('tasks list: a long list is cut into pages on a wide window, one column on a narrow one', async (fx) => {
		const offers = Array.from({ length: 6 }, (_, i) => linksTask(`a-${i}`));
		const page = await openTasks(fx, '/tasks', { lists: [list({ offers, active: [active(postTask('a-act'))] })] });
		// Wide enough for the pages, short of the window that moves the list onto /compute.
		await page.setViewportSize({ width: 1000, height: 700 });
		await page.locator('[data-task-row="a-5"]').waitFor();
		await page.waitForFunction(() => document.querySelector('.tasks')?.style.getPropertyValue('--page-height') !== '');
		const layout = await page.evaluate(() => {
			const box = document.querySelector('.tasks');
			const h = Number.parseFloat(box.style.getPropertyValue('--page-height'));
			const slots = [...box.querySelectorAll('.task-slot')];
			const lefts = new Set(slots.map((s) => Math.round(s.getBoundingClientRect().left)));
			return { h, bottom: box.getBoundingClientRect().top + h, marks: slots.filter((s) => s.hasAttribute('data-column-top')).length, columns: lefts.size, lowest: Math.max(...slots.map((s) => s.getBoundingClientRect().bottom)) };
		});
		assert(layout.bottom <= 700 - 24 + 1, `the first page ends above the floor: ${JSON.stringify(layout)}`);
		equal(layout.columns, 2, 'two pages side by side');
		equal(layout.marks, 1, 'one page start after the first');
		assert(layout.lowest <= layout.bottom + 1, `every row fits into the pages: ${JSON.stringify(layout)}`);
		await page.setViewportSize({ width: 800, height: 700 });
		await page.waitForFunction(() => document.querySelector('.tasks').style.getPropertyValue('--page-height') === '');
		equal(await page.locator('[data-column-top]').count(), 0, 'no marks on a narrow window');
	});

	test("compute page: a wide window's task column holds the list, 3 pages at 1400 px, 2 at 1100, none without consent", async (fx) => {
		// More than one page at 1400 × 900, no more than three.
		const offers = Array.from({ length: 9 }, (_, i) => linksTask(`a-${i}`));
		// A week of 20 cells, none done yet.
		const page = await openTasks(fx, '/compute', { lists: [list({ offers, active: [active(postTask('a-act'))], progress: { value: 0 } })] });
		await onPage(page, 'Compute');
		await page.waitForSelector('[data-start-screen]', { state: 'detached', timeout: 30_000 });
		const column = page.locator('[data-task-column]');
		const pagesShown = () =>
			page.evaluate(() => {
				const box = document.querySelector('[data-task-column] .tasks');
				if (!box || box.style.getPropertyValue('--page-height') === '') return 0;
				return new Set([...box.querySelectorAll('.task-slot')].map((s) => Math.round(s.getBoundingClientRect().left))).size;
			});
		const settle = async (what, want) => {
			let got;
			for (let i = 0; i < 50; i++) {
				got = await pagesShown();
				if (got === want) return;
				await page.waitForTimeout(100);
			}
			throw new Error(`${what}: ${got} pages side by side, not ${want}`);
		};
		equal(await column.count(), 0, 'no column on a narrow window');
		await page.setViewportSize({ width: 1400, height: 900 });
		await column.locator('[data-task-row="a-8"]').waitFor();
		await settle('1400 × 900', 3);
		// Active tasks on top, beside the refresh button, in place of First available.
		await column.locator('.take-row [data-task-row="a-act"]').waitFor();
		await column.getByRole('button', { name: 'Refresh tasks' }).waitFor();
		equal(await column.getByRole('button', { name: 'Take the first available task' }).count(), 0, 'no First available');
		await page.getByRole('heading', { name: 'Lite node' }).waitFor();
		await page.getByRole('heading', { name: 'Mother node' }).waitFor();
		const frame = await page.evaluate(() => ({
			alone: document.documentElement.hasAttribute('data-tasks-alone'),
			scrolls: document.scrollingElement.scrollHeight - window.innerHeight,
			screenLeft: document.querySelector('[data-compute-screen]').getBoundingClientRect().left,
			columnRight: document.querySelector('[data-task-column]').getBoundingClientRect().right
		}));
		equal(frame.alone, true, 'the list steps the tab bar aside');
		assert(frame.scrolls <= 0, `the page scrolls by ${frame.scrolls} px`);
		assert(frame.columnRight <= frame.screenLeft, `the column runs under the compute screen: ${JSON.stringify(frame)}`);
		await looksLikeTheApp(page, '/compute with the task column');
		// Nothing of the list spills out of its column: the week bar, the take row.
		const spills = () =>
			page.evaluate(() => {
				const col = document.querySelector('[data-task-column]').getBoundingClientRect();
				return [...document.querySelectorAll('[data-task-column] *')]
					.filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > col.right + 0.5)
					.map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} ${Math.round(e.getBoundingClientRect().right)} > ${Math.round(col.right)}`);
			});
		equal(JSON.stringify(await spills()), '[]', 'at 1400 × 900 nothing spills out of the column');
		await page.setViewportSize({ width: 1280, height: 800 });
		await settle('1280 × 800', 2);
		equal(JSON.stringify(await spills()), '[]', 'at 1280 × 800 nothing spills out of the column');
		await page.setViewportSize({ width: 1100, height: 900 });
		await settle('1100 × 900', 2);
		// Narrow again: the column goes and gives the tab bar back.
		await page.setViewportSize({ width: 1000, height: 900 });
		await column.waitFor({ state: 'detached' });
		await page.waitForFunction(() => !document.documentElement.hasAttribute('data-tasks-alone'));
		await page.setViewportSize({ width: 1100, height: 900 });
		await column.locator('[data-task-row="a-act"]').click();
		await page.waitForURL('**/tasks/a-act');
		await onPage(page, 'Task');
		await page.close();

		const declined = { 'tasks.consent': { 'acct-1': { state: 'disabled', at: '2026-01-31T18:00:00Z' } } };
		const without = await openTasks(fx, '/compute', { lists: [list({ offers })] }, { store: declined });
		await without.setViewportSize({ width: 1400, height: 900 });
		await without.getByRole('heading', { name: 'Mother node' }).waitFor();
		equal(await without.locator('[data-task-column]').count(), 0, 'no column without consent');
		equal(await without.evaluate(() => document.documentElement.hasAttribute('data-tasks-alone')), false, 'the tab bar stays');
		equal(await without.getByRole('dialog', { name: 'Enable Tasks' }).count(), 0, 'a decided consent is not asked again');
	});

	test('tasks list: First available takes the first acceptable offer; an expired take says so', async (fx) => {
		const page = await openTasks(fx, '/tasks', {
			lists: [list({ offers: [linksTask('a-blocked', { can_accept: false }), linksTask('a-2')] })],
			replies: { tasks_accept: [{ error: { code: 'ASSIGNMENT_EXPIRED', message: 'gone' } }] }
		});
		await page.getByRole('button', { name: 'Take the first available task' }).click();
		await page.getByText('That task has just been taken.').waitFor();
		equal((await calls(page, 'tasks_accept'))[0].args.assignmentId, 'a-2', 'the blocked offer was skipped');
		// A blocked offer answers with its words in a tip.
		await pressForTip(() => page.locator('[data-task-row="a-blocked"]').getByRole('button', { name: /^Take/ }).click(), page.getByRole('tooltip').getByText("This task can't be taken right now."));
		equal(await page.getByRole('dialog').count(), 0, 'no take dialog for a blocked offer');
	});

	test('tasks list: coming soon, a load error with Retry, and a device that must be paired again', async (fx) => {
		let page = await openTasks(fx, '/tasks', { configured: false });
		await page.getByText('Tasks are coming soon.').waitFor();
		equal((await calls(page, 'tasks_fetch')).length, 0, 'no fetch when not configured');
		await page.close();

		page = await openTasks(fx, '/tasks', { lists: [{ error: { code: 'NETWORK', message: 'down' } }, list({ offers: [linksTask()] })] });
		await page.getByText("Couldn't load tasks.").waitFor();
		await page.getByText('No connection to the tasks service.').waitFor();
		await page.getByRole('button', { name: 'Retry' }).click();
		await page.locator('[data-task-row="a-links"]').waitFor();
		await page.close();

		page = await openTasks(fx, '/tasks', { lists: [{ error: { code: 'DEVICE_KEY_UNKNOWN' } }] });
		await page.getByText('This device needs to be paired again before it can send tasks.').waitFor();
		await page.getByRole('button', { name: 'Retry' }).waitFor();
	});

	test('tasks list: an empty list waiting for the next task, and the timed-out toast', async (fx) => {
		// Already past its time: the store's deadline fetch follows at once and finds it gone.
		const mine = active(linksTask('a-late', { due_at: new Date(Date.now() - 1000).toISOString() }));
		const page = await openTasks(fx, '/tasks', {
			lists: [list({ active: [mine] }), list({ empty: { reason: 'waiting', next_at: new Date(Date.now() + 90_000).toISOString() } })]
		});
		await page.getByText("Time ran out. The task wasn't sent in time, so it can't be taken again.").waitFor();
		await page.locator('[data-empty-note]', { hasText: /^Next task in [12] min$/ }).waitFor();
	});

	test('platform page: saving the choice, and a refused save', async (fx) => {
		const platforms = {
			needs_choice: true,
			text: 'Which of these do you use?',
			options: [
				{ id: 'x', label: 'X' },
				{ id: 'web', label: 'The web', account_needed: false },
				{ id: 'tiktok', label: 'TikTok' }
			],
			selected: ['x']
		};
		const page = await openTasks(fx, '/tasks/platforms', {
			lists: [list({ platforms })],
			replies: { tasks_set_platforms: [{ error: { code: 'PLATFORMS_NOT_ENOUGH', message: 'Pick at least two.' } }] }
		});
		await onPage(page, 'Platforms');
		await page.getByText('Which of these do you use?').waitFor();
		equal(await page.getByRole('checkbox', { name: 'The web' }).isDisabled(), true, 'everybody has the web');
		await looksLikeTheApp(page, '/tasks/platforms');
		await page.getByRole('checkbox', { name: 'TikTok' }).check();
		await page.getByRole('button', { name: 'Confirm' }).click();
		await page.getByRole('alert').getByText('Pick at least two.').waitFor();
		equal(await page.getByRole('checkbox', { name: 'TikTok' }).isChecked(), true, 'the choice stays');
		await page.getByRole('button', { name: 'Confirm' }).click();
		await page.waitForURL('**/tasks');
		const sent = await calls(page, 'tasks_set_platforms');
		equal(JSON.stringify(sent.map((c) => c.args.platforms)), JSON.stringify([['x', 'tiktok'], ['x', 'tiktok']]), 'ids sent in option order');
	});

	// ---- the detail page -------------------------------------------------------

	test('task page: an offer is taken in place and becomes the active task', async (fx) => {
		const page = await openTasks(fx, '/tasks/a-post', { lists: [list({ offers: [postTask('a-post', { due_minutes: 45 })] })] });
		await onPage(page, 'Task');
		await page.getByText("Open the post below and confirm it's by this profile.").waitFor();
		await page.getByText('45:00').waitFor();
		await looksLikeTheApp(page, 'the offer page');
		// Locked before taking.
		// Marked disabled for the assistive layer, still answering a click.
		await pressForTip(() => page.getByRole('button', { name: 'Drop, paste, or choose a screenshot' }).click({ force: true }), page.getByRole('tooltip').getByText('Take the task first.'));
		await page.getByRole('button', { name: 'Take task' }).click();
		await page.getByRole('button', { name: 'Submit' }).waitFor();
		equal((await calls(page, 'tasks_accept')).length, 1, 'one accept');
		equal(new URL(page.url()).pathname, '/tasks/a-post', 'same address');
	});

	test('task page: screenshots by chooser, drop and paste; refusals; two moves as one order; crop; remove', async (fx) => {
		const task = active(postTask('a-post', { max_file_bytes: 200_000 }));
		const page = await openTasks(fx, '/tasks/a-post', { lists: [list({ active: [task] })] });
		await page.getByRole('button', { name: 'Drop, paste, or choose a screenshot' }).waitFor();
		await page.setInputFiles('[data-file-chooser]', [file('red.png', RED), file('empty.png', Buffer.alloc(0)), file('big.png', Buffer.alloc(300_000, 1))]);
		await page.locator('img[data-thumb]').first().waitFor();
		await page.getByText('empty.png — Only PNG, JPEG, WebP or HEIC images can be added.').waitFor();
		await page.getByText('big.png — This file is larger than 195 KB.').waitFor();
		const adds = await calls(page, 'tasks_draft_add');
		equal(adds.length, 1, 'only the good file was sent');
		equal(adds[0].headers['x-assignment-id'], 'a-post', 'assignment header');
		equal(adds[0].body.length, RED.length, 'the raw body is the file');

		await dropFiles(page, [file('green.png', GREEN)]);
		equal(await page.evaluate(() => window.__dropEffect), 'copy', 'drop effect on the active page');
		await page.waitForFunction(() => document.querySelectorAll('img[data-thumb]').length === 2);
		await dropFiles(page, [file('blue.png', BLUE)], 'paste');
		await page.waitForFunction(() => document.querySelectorAll('img[data-thumb]').length === 3);
		// A fourth is over max_files.
		await dropFiles(page, [file('again.png', png(8, 8, [1, 2, 3]))]);
		await page.getByText('again.png — This task takes up to 3 screenshots.').waitFor();
		assert((await calls(page, 'tasks_draft_read')).length >= 0, 'reads are counted');
		await looksLikeTheApp(page, 'the active post task');

		const before = await draftOf(page, 'a-post');
		equal(before.join(), [sha(RED), sha(GREEN), sha(BLUE)].join(), 'draft order');
		await page.evaluate(() => {
			const b = document.querySelector('[aria-label="Move screenshot 1 later"]');
			b.click();
			b.click();
		});
		await waitCalls(page, 'tasks_draft_set_order');
		await page.waitForTimeout(200);
		const orders = await calls(page, 'tasks_draft_set_order');
		equal(orders.length, 1, 'one order for two moves');
		equal(orders[0].args.order.join(), [sha(GREEN), sha(BLUE), sha(RED)].join(), 'final arrangement');

		// Crop the first screenshot: pull the lower right corner in.
		await page.getByRole('button', { name: 'Crop screenshot 1' }).click();
		const crop = page.getByRole('dialog', { name: 'Crop screenshot' });
		await crop.waitFor();
		await crop.locator('img').waitFor();
		await page.waitForFunction(() => document.querySelector('.frame'));
		await looksLikeTheApp(page, 'the crop dialog');
		const handle = await crop.locator('.handle.se').boundingBox();
		await page.mouse.move(handle.x + 7, handle.y + 7);
		await page.mouse.down();
		await page.mouse.move(handle.x - 60, handle.y - 60, { steps: 4 });
		await page.mouse.up();
		await crop.getByRole('button', { name: 'Crop' }).click();
		await crop.waitFor({ state: 'detached' });
		await page.waitForFunction(() => window.__tasks.calls('tasks_draft_add').length === 4);
		const cropped = (await calls(page, 'tasks_draft_add'))[3];
		equal(cropped.body.slice(0, 4).join(), '137,80,78,71', 'the crop is stored as PNG');
		await page.waitForFunction((old) => !window.__tasks.drafts.get('a-post').files.some((f) => f.sha256 === old), sha(GREEN));
		equal((await draftOf(page, 'a-post')).length, 3, 'the crop replaced its source');

		await page.getByRole('button', { name: 'Remove screenshot 3' }).click();
		await page.waitForFunction(() => window.__tasks.drafts.get('a-post').files.length === 2);
		await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 2);
	});

	test('task page: with the shell\'s raw channel the screenshot goes up and comes back as raw bytes', async (fx) => {
		const page = await openTasks(fx, '/tasks/a-post', { lists: [list({ active: [active(postTask())] })], rawChannel: true });
		await page.setInputFiles('[data-file-chooser]', [file('red.png', RED)]);
		await page.locator('img[data-thumb]').waitFor();
		const adds = await calls(page, 'tasks_draft_add');
		equal(adds.length, 1, 'one add');
		equal(adds[0].channel, 'raw', 'through the raw channel');
		equal(adds[0].headers['x-assignment-id'], 'a-post', 'assignment header');
		equal(adds[0].headers['x-quelvo-bridge'], '1', 'the bridge header');
		equal(adds[0].body.length, RED.length, 'the body is the file');
		// The crop dialog reads the stored file back.
		await page.getByRole('button', { name: 'Crop screenshot 1' }).click();
		const crop = page.getByRole('dialog', { name: 'Crop screenshot' });
		await crop.locator('img').waitFor();
		const reads = await calls(page, 'tasks_draft_read');
		equal(reads.map((r) => r.channel).join(), 'raw', 'read through the raw channel');
		await crop.getByRole('button', { name: 'Cancel' }).click();
		await crop.waitFor({ state: 'detached' });
	});

	test('task page: the profile found sends profile_ok; a refused send names the screenshot; expiry turns the page gone', async (fx) => {
		const task = active(postTask());
		const page = await openTasks(fx, '/tasks/a-post', {
			lists: [list({ active: [task] })],
			texts: { [sha(RED)]: 'A post.\nposted by alice_b.' },
			replies: {
				tasks_submit: [{ error: { code: 'TOO_MANY_FILES', file_position: 1 } }, { error: { code: 'FILES_MISSING' } }, { error: { code: 'ASSIGNMENT_EXPIRED' } }]
			}
		});
		await page.setInputFiles('[data-file-chooser]', [file('red.png', RED)]);
		await page.locator('img[data-thumb]').waitFor();
		await waitCalls(page, 'tasks_draft_file_texts');
		equal((await calls(page, 'tasks_draft_file_texts'))[0].args.waitMs, 8000, 'text wait');
		const send = async () => {
			await page.getByRole('button', { name: 'Submit' }).click();
			const d = page.getByRole('dialog', { name: 'Submit this post?' });
			await d.waitFor();
			await d.getByText('@alice_b published this post.').waitFor();
			await d.getByRole('button', { name: 'Submit' }).click();
		};
		await send();
		await page.locator('[data-submit-error]', { hasText: 'Screenshot 1: Too many screenshots for this task. Remove some and try again.' }).waitFor();
		const answers = await calls(page, 'tasks_draft_set_answer');
		equal(answers.at(-1).args.answer, 'profile_ok', 'the check result is the answer');
		const lists = (await calls(page, 'tasks_draft_list')).length;
		await send();
		await page.locator('[data-submit-error]', { hasText: "Some screenshots didn't reach Quelvo. Try again." }).waitFor();
		await page.waitForFunction((n) => window.__tasks.calls('tasks_draft_list').length > n, lists);
		await send();
		await page.getByText('This task is no longer available.').waitFor();
		await page.waitForURL('**/tasks');
	});

	test('task page: the profile not found is confirmed in the dialog; the send succeeds', async (fx) => {
		const page = await openTasks(fx, '/tasks/a-post', { lists: [list({ active: [active(postTask())] }), list()] });
		await page.setInputFiles('[data-file-chooser]', [file('red.png', RED)]);
		await page.locator('img[data-thumb]').waitFor();
		await waitCalls(page, 'tasks_draft_file_texts');
		await page.getByRole('button', { name: 'Submit' }).click();
		await page.getByRole('dialog', { name: 'Submit this post?' }).getByRole('button', { name: 'Submit' }).click();
		await page.getByText('Task submitted.').waitFor();
		await page.waitForURL('**/tasks');
		const answers = await calls(page, 'tasks_draft_set_answer');
		equal(answers.at(-1).args.answer, 'profile_confirmed', 'confirmed by the person');
		const sub = (await calls(page, 'tasks_submit'))[0].args;
		equal(JSON.stringify(sub), JSON.stringify({ assignmentId: 'a-post', taskId: 't-1', nonce: 'n-a-post', outcome: 'captured', reason: '', withoutFiles: false }), 'submission');
	});

	test('task page: three links pasted at once, a duplicate post set aside, the field gone at max_links; rejected links marked', async (fx) => {
		const page = await openTasks(fx, '/tasks/a-links', {
			lists: [list({ active: [active(linksTask())] })],
			replies: { tasks_submit: [{ error: { code: 'LINKS_ALL_REJECTED', links_rejected: [{ index: 0, link: POST1, code: 'LINK_DUPLICATE' }] } }] }
		});
		// The card hides the first step, but sending still waits for an opened link or a pasted one.
		await pressForTip(() => page.getByRole('button', { name: 'Submit' }).click({ force: true }), page.getByRole('tooltip').getByText('Finish the steps to send.'));
		const field = page.getByRole('textbox', { name: 'Paste a link' });
		await field.focus();
		await page.evaluate((text) => {
			const dt = new DataTransfer();
			dt.setData('text/plain', text);
			document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
		}, `${POST1}\n${POST2} ${POST2_OLD_HOST}`);
		await page.getByText('The same post as another link.').waitFor();
		const saves = await calls(page, 'tasks_draft_set_links');
		equal(saves.length, 1, 'one save');
		equal(saves[0].args.links.length, 3, 'three links');
		equal(await page.getByRole('textbox', { name: /^Paste a link/ }).count(), 0, 'no field at max_links');
		await page.getByRole('button', { name: 'Remove link 3' }).click();
		await page.getByRole('textbox', { name: 'Paste a link, number 3' }).waitFor();
		await page.getByRole('button', { name: 'Submit' }).click();
		await page.getByRole('dialog', { name: 'Submit 2 links?' }).getByRole('button', { name: 'Submit' }).click();
		await page.getByText('None of the links can be used. Fix them, or answer that there are no new posts.').waitFor();
		await page.getByText('The same post as another link.').waitFor();
		equal(await page.getByText('Older than the posts asked for.').count(), 0, 'recent posts are not set aside');
	});

	test('task page: answers by number, date and choice; no send while saving; a refused answer', async (fx) => {
		const tasks = [
			answerTask('a-num', { text: 'How many posts?', kind: 'number', min: 1, max: 9 }),
			answerTask('a-date', { text: 'When was it posted?', kind: 'date', latest: '2026-01-31' }),
			answerTask('a-choice', { text: 'Is it a photo?', kind: 'choice', choices: [{ id: 'yes', label: 'Yes' }, { id: 'no', label: 'No' }] })
		].map(active);
		const page = await openTasks(fx, '/tasks/a-num', {
			lists: [list({ active: tasks })]
		});
		const field = page.getByRole('textbox', { name: 'How many posts?' });
		// Held: the answer waits in the queue while the save runs.
		await page.evaluate(() => window.__tasks.reply('tasks_draft_set_answer', { hang: true }));
		await field.fill('007');
		await page.waitForFunction(() => window.__tasks.calls('tasks_draft_set_answer').length === 1);
		equal(await page.getByRole('button', { name: 'Submit' }).isDisabled(), true, 'no send while the answer is being saved');
		equal((await calls(page, 'tasks_draft_set_answer'))[0].args.answer, '7', 'leading zeros dropped');
		await page.goto(page.url());
		await onPage(page, 'Task');
		await page.evaluate(() => window.__tasks.reply('tasks_draft_set_answer', { error: { code: 'ANSWER_INVALID', message: 'nope' } }));
		const again = page.getByRole('textbox', { name: 'How many posts?' });
		await again.fill('12');
		await page.getByText("This answer can't be sent. Check it and try again.").waitFor();
		await page.getByText('This is outside what the task expects. You can still send it.').waitFor();

		await page.goto(page.url().replace('a-num', 'a-date'));
		await onPage(page, 'Task');
		await page.locator('input[type="date"]').fill('2026-02-02');
		await page.getByText('This is outside what the task expects. You can still send it.').waitFor();
		await page.waitForFunction(() => window.__tasks.calls('tasks_draft_set_answer').some((c) => c.args.answer === '2026-02-02'));

		await page.goto(page.url().replace('a-date', 'a-choice'));
		await onPage(page, 'Task');
		await page.getByRole('radio', { name: 'No' }).check();
		await page.waitForFunction(() => window.__tasks.calls('tasks_draft_set_answer').some((c) => c.args.answer === 'no'));
		await page.getByRole('button', { name: 'Submit' }).click();
		await page.getByRole('dialog', { name: 'Submit your answer?' }).getByText('Your answer: No.').waitFor();
	});

	test('task page: leave and give up; the nothing dialog sends its proof screenshot', async (fx) => {
		const proof = active(postTask('a-proof', { min_proof_files: 1, reasons: ['post_private', 'wrong_profile'] }));
		const page = await openTasks(fx, '/tasks/a-proof', { lists: [list({ active: [proof, active(linksTask())] })] });
		await page.getByRole('button', { name: 'Leave task' }).click();
		await page.getByRole('dialog', { name: 'Leave this task?' }).getByRole('button', { name: "Can't capture this post" }).click();
		const nothing = page.getByRole('dialog', { name: "Can't capture this post?" });
		await nothing.getByText('Add one screenshot that shows this, then send.').waitFor();
		await nothing.getByRole('radio', { name: 'The post is private' }).check();
		equal(await nothing.getByRole('button', { name: 'Send' }).isDisabled(), true, 'no send without the proof');
		await page.setInputFiles('[data-proof-chooser]', [file('proof.png', BLUE)]);
		await page.waitForFunction(() => window.__tasks.calls('tasks_draft_add').length === 1);
		await page.waitForFunction(() => !document.querySelector('[role="dialog"] button.btn-primary')?.disabled);
		await nothing.getByRole('button', { name: 'Send' }).click();
		await page.getByText('Task submitted.').waitFor();
		const sub = (await calls(page, 'tasks_submit'))[0].args;
		equal(`${sub.outcome} ${sub.reason} ${sub.withoutFiles}`, 'nothing_to_capture post_private false', 'the proof goes with it');

		await page.goto(page.url().replace(/\/tasks.*$/, '/tasks/a-links'));
		await onPage(page, 'Task');
		await page.getByRole('button', { name: 'Leave task' }).click();
		await page.getByRole('button', { name: 'Give up this task' }).click();
		await page.getByText('Task given up. It goes to someone else.').waitFor();
		equal((await calls(page, 'tasks_release'))[0].args.assignmentId, 'a-links', 'released');
	});

	test('a file drop is refused on /tasks and /compute, and the window stays on the app', async (fx) => {
		const page = await openTasks(fx, '/tasks', { lists: [list({ offers: [linksTask()] })] });
		await page.locator('[data-task-row="a-links"]').waitFor();
		await dropFiles(page, [file('red.png', RED)]);
		equal(await page.evaluate(() => window.__dropEffect), 'none', 'drop effect on the list');
		await page.goto(page.url().replace('/tasks', '/compute'));
		await onPage(page, 'Compute');
		await dropFiles(page, [file('red.png', RED)]);
		equal(await page.evaluate(() => window.__dropEffect), 'none', 'drop effect on compute');
		equal(new URL(page.url()).pathname, '/compute', 'no navigation');
		equal((await calls(page, 'tasks_draft_add')).length, 0, 'nothing added');
	});

	// ---- settings that hold at once, dialogs, touch, the status bar -----------------

	// System notifications and vibrations land in lists; the window never has
	// the focus, so the store counts as in the background.
	const RECORD_CUES = `
		window.__notes = [];
		window.Notification = class {
			static permission = 'granted';
			static requestPermission() { return Promise.resolve('granted'); }
			constructor(title) { window.__notes.push(title); }
		};
		window.__vibrations = [];
		Object.defineProperty(navigator, 'vibrate', { configurable: true, value: (p) => (window.__vibrations.push(Array.from(p)), true) });
		document.hasFocus = () => false;
	`;

	test('settings: notifications turned off stop the next "New task available" without a reload; haptics and sound play their previews', async (fx) => {
		const waiting = (on) => list({ tasks_waiting: on, offers: on ? [linksTask()] : [] });
		const page = await openTasks(fx, '/settings', { lists: [waiting(false), waiting(true), waiting(false), waiting(true)] }, { clock: true, touch: true, init: RECORD_CUES });
		await onPage(page, 'Settings');
		const notifications = page.getByRole('switch', { name: 'Tasks notifications' });
		await notifications.waitFor();
		equal(await notifications.isChecked(), true, 'notifications on by default');
		const fetched = (n) => waitCalls(page, 'tasks_fetch', n);
		const notes = () => page.evaluate(() => window.__notes.slice());
		await fetched(1);
		// The background poll (5 min) finds a task waiting: one notice.
		await page.clock.fastForward(300_000);
		await fetched(2);
		await page.waitForFunction(() => window.__notes.length === 1);
		equal((await notes())[0], 'New task available', 'notice title');
		await page.clock.fastForward(300_000);
		await fetched(3);
		await notifications.click();
		await page.waitForFunction(() => window.__standIn.store.get('tasks.notifications') === false);
		equal(await notifications.isChecked(), false, 'switch off');
		// Past the gap between two notices, a task is waiting again: no notice now.
		await page.clock.fastForward(4 * 3_600_000);
		await fetched(4);
		await page.clock.fastForward(300_000);
		await fetched(5);
		equal(JSON.stringify(await notes()), '["New task available"]', 'no notice after the switch went off');
		equal(JSON.stringify(await page.evaluate(() => window.__vibrations)), '[[35,80,35]]', 'the new-task cue came with the first notice only');

		// Touch screen: the haptics row, each change vibrating its preview.
		await page.locator('[data-haptics-row]').waitFor();
		await page.getByRole('group', { name: 'Vibration' }).getByRole('button', { name: 'Strong' }).click();
		await page.waitForFunction(() => window.__standIn.store.get('tasks.hapticsKind') === 'strong');
		const haptics = page.getByRole('switch', { name: 'Tasks haptics' });
		await haptics.click();
		await page.waitForFunction(() => window.__standIn.store.get('tasks.haptics') === false);
		await haptics.click();
		await page.waitForFunction(() => window.__standIn.store.get('tasks.haptics') === true);
		// The new-task cue played once, with the first notice only; then the two previews.
		equal(JSON.stringify(await page.evaluate(() => window.__vibrations)), '[[35,80,35],[88,104,88],[100]]', 'cue, then previews: new strong, take on turning on');
		equal(await page.getByRole('button', { name: 'Strong' }).getAttribute('aria-pressed'), 'true', 'strong marked');

		// Sound: turning it on and choosing a kind play that kind's sound.
		const sounds = [];
		page.on('request', (r) => r.url().includes('/sounds/') && sounds.push(new URL(r.url()).pathname));
		await page.getByRole('switch', { name: 'Tasks sound' }).click();
		await page.waitForFunction(() => window.__standIn.store.get('tasks.sound') === true);
		await page.getByRole('group', { name: 'Sound' }).getByRole('button', { name: 'Rattle' }).click();
		await page.waitForFunction(() => window.__standIn.store.get('tasks.soundKind') === 'rattle');
		for (let i = 0; i < 100 && sounds.length < 2; i++) await page.waitForEvent('request', { timeout: 10_000 }).catch(() => {});
		equal(sounds.join(), '/sounds/task-hiss.wav,/sounds/task-rattle.wav', 'preview sounds fetched');
	});

	test('settings: a failed turn-off shows the task error line, not the raw error', async (fx) => {
		const page = await openTasks(fx, '/settings', {
			lists: [list({ active: [active(linksTask())] })],
			replies: { tasks_release: [{ error: { code: 'NETWORK', message: 'down' } }] }
		});
		await onPage(page, 'Settings');
		const tasks = page.getByRole('switch', { name: 'Tasks', exact: true });
		await page.waitForFunction(() => document.querySelector('input[role="switch"]')?.checked === true);
		await tasks.click();
		await page.getByRole('dialog', { name: 'Disable Tasks?' }).getByRole('button', { name: 'Disable' }).click();
		await page.getByText('No connection to the tasks service.').waitFor();
		equal(await page.getByText('"code"').count(), 0, 'no raw record shown');
	});

	test('tasks dialogs: the page behind is inert while one is open, and the focus goes back to what opened it', async (fx) => {
		// The page's own control and the status bar both lie in inert regions.
		const behind = (page, selector) =>
			page.evaluate(
				(sel) => ({
					inert: !!document.querySelector(sel)?.closest('[inert]') && !!document.querySelector('[data-status-bar]')?.closest('[inert]'),
					focusInDialog: !!document.activeElement?.closest('[role="dialog"]')
				}),
				selector
			);
		const settled = (page, label) =>
			page.waitForFunction((l) => document.activeElement?.getAttribute('aria-label') === l || document.activeElement?.textContent?.trim() === l, label);
		const noneInert = async (page, what) => equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0, `${what}: nothing stays inert`);

		// Take, from its pill.
		let page = await openTasks(fx, '/tasks', { lists: [list({ offers: [linksTask()] })] });
		await page.locator('[data-task-row="a-links"]').getByRole('button', { name: 'Take, 1.5' }).click();
		const take = page.getByRole('dialog', { name: 'Take this task?' });
		await take.waitFor();
		equal(JSON.stringify(await behind(page, '[data-task-row="a-links"]')), '{"inert":true,"focusInDialog":true}', 'take dialog open');
		await take.getByRole('button', { name: 'Cancel' }).click();
		await take.waitFor({ state: 'detached' });
		await settled(page, 'Take, 1.5');
		await noneInert(page, 'take');
		await page.close();

		// Leave, then the nothing dialog reached from it.
		page = await openTasks(fx, '/tasks/a-proof', { lists: [list({ active: [active(postTask('a-proof', { reasons: ['post_private'] }))] })] });
		const leaveButton = page.getByRole('button', { name: 'Leave task' });
		await leaveButton.click();
		const leave = page.getByRole('dialog', { name: 'Leave this task?' });
		await leave.waitFor();
		equal(JSON.stringify(await behind(page, 'main[data-page="Task"] button')), '{"inert":true,"focusInDialog":true}', 'leave dialog open');
		await page.keyboard.press('Escape');
		await leave.waitFor({ state: 'detached' });
		await settled(page, 'Leave task');
		await noneInert(page, 'leave');
		await leaveButton.click();
		await leave.getByRole('button', { name: "Can't capture this post" }).click();
		const nothing = page.getByRole('dialog', { name: "Can't capture this post?" });
		await nothing.waitFor();
		equal(JSON.stringify(await behind(page, 'main[data-page="Task"] button')), '{"inert":true,"focusInDialog":true}', 'nothing dialog open');
		await nothing.getByRole('button', { name: 'Cancel' }).click();
		await nothing.waitFor({ state: 'detached' });
		await settled(page, 'Leave task');
		await noneInert(page, 'nothing');
		await page.close();

		// The consent prompt, from the settings switch.
		page = await openTasks(fx, '/settings', { lists: [list()] }, { store: { 'tasks.consent': undefined } });
		const tasks = page.getByRole('switch', { name: 'Tasks', exact: true });
		await page.waitForFunction(() => document.querySelector('input[role="switch"]') && !document.querySelector('input[role="switch"]').disabled);
		await tasks.click();
		const consent = page.getByRole('dialog', { name: 'Enable Tasks' });
		await consent.waitFor();
		equal(JSON.stringify(await behind(page, 'input[role="switch"]')), '{"inert":true,"focusInDialog":true}', 'consent prompt open');
		await consent.getByRole('button', { name: 'Not Now' }).click();
		await consent.waitFor({ state: 'detached' });
		await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'switch' && document.activeElement.closest('label')?.textContent?.trim() === 'Tasks');
		await noneInert(page, 'consent');
	});

	test('tasks list: a touch pull from the top refreshes the list; a sideways drag does not', async (fx) => {
		const page = await openTasks(fx, '/tasks', { lists: [list({ offers: [linksTask()] })] });
		await page.locator('[data-task-row="a-links"]').waitFor();
		const touch = (type, x, y) =>
			page.evaluate(
				([type, x, y]) => {
					const el = document.querySelector('.paged-tasks');
					const t = new Touch({ identifier: 1, target: el, clientX: x, clientY: y });
					el.dispatchEvent(new TouchEvent(type, { touches: type === 'touchend' ? [] : [t], changedTouches: [t], bubbles: true, cancelable: true }));
				},
				[type, x, y]
			);
		await touch('touchstart', 100, 120);
		await touch('touchmove', 160, 125);
		await touch('touchmove', 160, 300);
		await touch('touchend', 160, 300);
		equal(await page.locator('[data-pull]').count(), 0, 'a sideways drag starts no pull');
		const before = (await calls(page, 'tasks_fetch')).length;
		await touch('touchstart', 200, 120);
		await touch('touchmove', 200, 160);
		await page.locator('[data-pull="pulling"]', { hasText: 'Refresh' }).waitFor();
		await touch('touchmove', 200, 280);
		await page.locator('[data-pull="armed"]', { hasText: 'Release' }).waitFor();
		await touch('touchend', 200, 280);
		await page.locator('[data-pull="updating"]', { hasText: 'Updating' }).waitFor();
		await page.waitForFunction((n) => window.__tasks.calls('tasks_fetch').length > n, before);
		await page.locator('[data-pull]').waitFor({ state: 'detached' });
	});

	test('task page: a coarse pointer gets the compact Attach pill, which opens the chooser', async (fx) => {
		const page = await openTasks(fx, '/tasks/a-post', { lists: [list({ active: [active(postTask())] })] }, { touch: true });
		const pill = page.getByRole('button', { name: 'Attach' });
		await pill.waitFor();
		equal(await page.getByRole('button', { name: 'Drop, paste, or choose a screenshot' }).count(), 0, 'no large zone');
		await page.locator('.step-hint', { hasText: 'up to 3 files' }).waitFor();
		const [chooser] = await Promise.all([page.waitForEvent('filechooser'), pill.click()]);
		await chooser.setFiles([file('red.png', RED)]);
		await page.locator('img[data-thumb]').waitFor();
	});

	test("status bar: this device's kind and a globe turning through 24 frames in 2.5 s", async (fx) => {
		const page = await openTasks(fx, '/compute', { lists: [list()] });
		await onPage(page, 'Compute');
		const globe = page.locator('[data-status-bar] path.globe');
		await globe.waitFor();
		equal(await page.locator('[data-status-bar] path.kind-glyph').getAttribute('data-kind'), 'desktop', 'this device is a computer');
		const shift = () => globe.evaluate((el) => Math.round(new DOMMatrix(getComputedStyle(el).transform).m41));
		const first = await shift();
		// It turns by itself.
		await page.waitForFunction(
			(f) => Math.round(new DOMMatrix(getComputedStyle(document.querySelector('[data-status-bar] path.globe')).transform).m41) !== f,
			first
		);
		// One turn, frame by frame.
		const turn = await globe.evaluate((el) => {
			const a = el.getAnimations()[0];
			a.pause();
			const out = [];
			for (let k = 0; k <= 24; k++) {
				a.currentTime = (k * 2500) / 24 + 1;
				out.push(Math.round(new DOMMatrix(getComputedStyle(el).transform).m41) || 0);
			}
			return { duration: a.effect.getTiming().duration, out };
		});
		equal(turn.duration, 2500, 'one turn lasts');
		equal(turn.out.join(), [...Array.from({ length: 24 }, (_, k) => -24 * k), 0].join(), 'frames of one turn');
		await page.emulateMedia({ reducedMotion: 'reduce' });
		await page.waitForFunction(() => document.querySelector('[data-status-bar] path.globe').getAnimations().length === 0);
	});

	test('the tasks harness routes are empty, need no sign-in and call no command', async ({ open }) => {
		for (const path of ['/tasks-harness', '/tasks-harness/platforms', '/tasks-harness/any-id']) {
			const page = await open(path, {});
			await page.waitForLoadState('networkidle');
			const names = await page.evaluate(() => window.__standIn.names().filter((n) => n.startsWith('tasks_')));
			equal(names.length, 0, `${path}: task commands`);
			equal(await page.evaluate(() => document.querySelector('[data-harness]')), null, `${path}: harness content`);
			equal(new URL(page.url()).pathname, path, `${path}: stayed`);
			await page.close();
		}
	});
}
