// Browser tests of the Devices page and a device's details page.

import { COMPUTE_STORE, computeBackend, computeShell } from './computeFlows.mjs';

const OLD = '2020-01-01T00:00:00Z';
const workers = () => [
	{ worker_id: 'w-1', stake_index: 2, graphics_card: 'NVIDIA GeForce RTX 4090' },
	{ worker_id: 'w-2', stake_index: 0, graphics_card: 'AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)', is_online: true },
	{ worker_id: 'w-3', stake_index: 1, graphics_card: 'Intel(R) UHD Graphics 620', last_activity: OLD },
	{ worker_id: 'w-4' }
];
const details = (hit) => {
	const id = hit.query.get('workerId');
	if (id === 'w-3') {
		return {
			body: {
				success: true,
				dbWorkerData: { created_at: OLD, device_specs: { graphicsInfo: { graphicsCard: 'Mesa Intel(R) UHD Graphics 620 (KBL GT2)' }, core_count: 8, ram_amount: 16, vram_amount: 8 * 2 ** 30 } },
				activityData: { last_activity: OLD, seconds: 3900 }
			}
		};
	}
	return { body: { success: false, error: 'no details' } };
};
const uptimePage = (hit) => {
	const offset = Number(hit.query.get('offset'));
	const filler = Array.from({ length: 40 }, (_, i) => ({ worker_id: `f-${i}`, weekly_epoch_accumulator: 0 }));
	const all = [{ worker_id: 'w-2', weekly_epoch_accumulator: 42 }, { worker_id: 'w-1', weekly_epoch_accumulator: 42 }, ...filler.slice(2, 38), { worker_id: 'w-3', weekly_epoch_accumulator: 1 }, filler[0]];
	return { body: { workers: all.slice(offset, offset + 32), total: 40 } };
};

export function deviceBackend(backend, over = {}) {
	computeBackend(backend, {
		'/api/device/getAllWorkers': [{ body: workers() }],
		'/api/device/workerDetails': [{ answer: details }],
		'/api/device/devicesUptime': [{ answer: uptimePage }],
		'/api/device/changeOrder': [{ body: { success: true } }],
		'/api/device/deleteWorker': [{ body: { success: true } }],
		...over
	});
}

export function registerDeviceFlows(test, { assert, equal, onPage, decodePng }) {
	async function looksLikeTheApp(page, what) {
		const shot = decodePng(await page.screenshot());
		const colours = new Set();
		for (let i = 0; i < shot.pixels.length; i += 4) colours.add((shot.pixels[i] >> 4) * 256 + (shot.pixels[i + 1] >> 4) * 16 + (shot.pixels[i + 2] >> 4));
		assert(colours.size > 12, `${what}: the screenshot looks blank (${colours.size} colours)`);
	}

	const order = (page) => page.evaluate(() => [...document.querySelectorAll('[data-worker]')].map((r) => `${r.dataset.worker}:${r.dataset.status}`));
	const sheet = (page) => page.getByRole('dialog', { name: 'Device options' });
	const confirmBox = (page, title) => page.getByRole('dialog', { name: title });
	async function opened(page) {
		await onPage(page, 'Nodes');
		await page.waitForSelector('[data-start-screen]', { state: 'detached', timeout: 30_000 });
		await page.waitForSelector('[data-worker]');
	}

	test('devices: statuses, order, staker, names, paging over 40 workers, and the skeleton hint', async ({ open, backend }) => {
		deviceBackend(backend);
		const page = await open('/nodes', { store: { ...COMPUTE_STORE, 'devices.guideSeen': true }, answers: computeShell() });
		await opened(page);
		equal((await order(page)).join(' '), 'w-2:online w-1:offline w-3:offline', 'rows');
		await page.getByText('RX 6600').waitFor();
		await page.getByText('UHD 620').waitFor();
		const staker = page.locator('[data-worker="w-2"]').getByText('Staker');
		await staker.waitFor();
		await page.locator('[data-worker="w-1"]').getByText('This').waitFor();
		await page.getByText('1–32 of 40').waitFor();
		equal(await page.locator('[data-worker="w-2"] [data-uptime-cell]').textContent().then((t) => t.trim()), '100%', 'w-2 uptime');
		await page.getByRole('button', { name: 'Next' }).click();
		await page.getByText('33–40 of 40').waitFor();
		await looksLikeTheApp(page, '/nodes');
		const hint = JSON.parse(await page.evaluate(() => localStorage.getItem('nodes.skeleton')));
		equal(JSON.stringify(hint), JSON.stringify({ rows: 3, firstInactive: 1 }), 'skeleton hint');
	});

	test('devices: a skeleton of the last visit while the list loads, at most six rows', async ({ open, backend }) => {
		deviceBackend(backend, { '/api/device/getAllWorkers': [{ body: workers(), delayMs: 4000 }] });
		const page = await open('/nodes', { store: { ...COMPUTE_STORE, 'devices.guideSeen': true }, answers: computeShell() });
		await page.evaluate(() => localStorage.setItem('nodes.skeleton', JSON.stringify({ rows: 9, firstInactive: 4 })));
		await page.reload();
		await onPage(page, 'Nodes');
		await page.getByRole('status', { name: 'Loading devices' }).waitFor();
		equal(await page.locator('.row.skeleton').count(), 6, 'placeholders');
		equal(await page.locator('.row.skeleton.offline').count(), 2, 'offline placeholders');
		await page.waitForSelector('[data-worker]', { timeout: 30_000 });
	});

	test('devices: making another device the staker, then deleting another device', async ({ open, backend }) => {
		deviceBackend(backend);
		const page = await open('/nodes', { store: { ...COMPUTE_STORE, 'devices.guideSeen': true }, answers: computeShell() });
		await opened(page);
		await page.locator('[data-worker="w-3"]').click();
		await sheet(page).getByRole('button', { name: 'Set as staker' }).click();
		await confirmBox(page, 'Set as staker').getByRole('button', { name: 'Set as staker' }).click();
		await page.getByText('This device is now the staker.').waitFor();
		equal(JSON.stringify(backend.hitsOf('/api/device/changeOrder')[0].body), JSON.stringify({ workers_sorted: ['w-3', 'w-2', 'w-1', 'w-4'], app_pub_key: 'acct-1' }), 'new order');
		await page.locator('[data-worker="w-3"]').getByText('Staker').waitFor();
		await page.locator('[data-worker="w-3"]').click();
		await sheet(page).getByRole('button', { name: 'Current staker' }).waitFor();
		await sheet(page).getByRole('button', { name: 'Delete device' }).click();
		await confirmBox(page, 'Delete device').getByRole('button', { name: 'Delete' }).click();
		await page.getByText('Device removed from your account.').waitFor();
		await page.waitForSelector('[data-worker="w-3"]', { state: 'detached' });
		equal(JSON.stringify(backend.hitsOf('/api/device/deleteWorker')[0].body), JSON.stringify({ deleted_workers_ids: ['w-3'], current_worker_id: 'w-1', app_pub_key: 'acct-1' }), 'delete body');
	});

	test('devices: deleting this device, refused and then accepted, ends on /onboarding', async ({ open, backend }) => {
		deviceBackend(backend, { '/api/device/deleteWorker': [{ body: { success: false } }, { body: { success: true } }] });
		const page = await open('/nodes', { store: { ...COMPUTE_STORE, 'devices.guideSeen': true }, answers: computeShell() });
		await opened(page);
		for (const attempt of [1, 2]) {
			await page.locator('[data-worker="w-1"]').click();
			await sheet(page).getByRole('button', { name: 'Delete this device' }).click();
			await confirmBox(page, 'Delete this device').getByRole('button', { name: 'Delete' }).click();
			if (attempt === 1) {
				await page.getByText('Could not delete this device: deleteWorker refused by server').waitFor();
				await page.locator('[data-worker="w-1"]').waitFor();
			}
		}
		await page.waitForURL('**/onboarding', { timeout: 30_000 });
		const body = backend.hitsOf('/api/device/deleteWorker')[1].body;
		equal(JSON.stringify(body), JSON.stringify({ deleted_workers_ids: ['w-1'], current_worker_id: 'w-1', app_pub_key: 'acct-1' }), 'self delete body');
	});

	test('devices: this device missing from the account shows the card', async ({ open, backend }) => {
		deviceBackend(backend, { '/api/device/getAllWorkers': [{ body: workers().filter((w) => w.worker_id !== 'w-1') }] });
		const page = await open('/nodes', { store: { ...COMPUTE_STORE, 'devices.guideSeen': true }, answers: computeShell() });
		await onPage(page, 'Nodes');
		await page.getByRole('heading', { name: 'This device is no longer on your account' }).waitFor();
		await page.getByRole('button', { name: 'Unpair and set up again' }).waitFor();
	});

	test('devices: the guide opens once on the first visit', async ({ open, backend }) => {
		deviceBackend(backend);
		const page = await open('/nodes', { store: COMPUTE_STORE, answers: computeShell() });
		const guide = page.getByRole('dialog', { name: 'Your fleet' });
		await guide.waitFor({ timeout: 30_000 });
		await guide.getByRole('button', { name: 'Next' }).click();
		await page.getByRole('dialog', { name: 'Open a device' }).getByRole('button', { name: 'Next' }).click();
		await page.getByRole('dialog', { name: 'Devices in short' }).getByRole('button', { name: 'Got it' }).click();
		await page.waitForFunction(() => window.__standIn.store.get('devices.guideSeen') === true);
		await page.getByRole('button', { name: 'How Devices works' }).click();
		await page.getByRole('dialog', { name: 'Your fleet' }).waitFor();
	});

	test('worker activity: the facts, the copy, and the way from the Devices page', async ({ open, backend }) => {
		deviceBackend(backend);
		const page = await open('/nodes', { store: { ...COMPUTE_STORE, 'devices.guideSeen': true }, answers: computeShell() });
		await opened(page);
		await page.locator('[data-worker="w-3"]').click();
		await sheet(page).getByRole('button', { name: 'View device details' }).click();
		await page.waitForURL('**/workers-activity/w-3');
		await onPage(page, 'WorkerActivity');
		await page.getByRole('heading', { name: 'UHD 620' }).waitFor();
		await page.getByText('Jan 1, 2020').waitFor();
		await page.getByText('8 C · 16 GB').waitFor();
		await page.getByText('8.0 GB').waitFor();
		await page.getByText('N/A').waitFor();
		assert((await page.title()).endsWith(' | Quelvo'), 'title');
		await looksLikeTheApp(page, '/workers-activity/w-3');
		await page.getByRole('button', { name: 'Total runtime' }).click();
		await page.getByRole('tooltip').filter({ hasText: '1h 5m' }).waitFor();
		await page.getByRole('button', { name: 'Copy identifier' }).click();
		await page.getByText('Identifier copied').first().waitFor();
		await page.getByRole('link', { name: 'Back' }).click();
		await page.waitForURL('**/nodes');
	});

	test('worker activity: a 403 shows the removed card; other failures the error card and Try again', async ({ open, backend }) => {
		deviceBackend(backend, { '/api/device/workerDetails': [{ status: 403, body: {} }] });
		const page = await open('/workers-activity/w-9', { store: COMPUTE_STORE, answers: computeShell() });
		await page.getByRole('heading', { name: 'This device is no longer on your account' }).waitFor({ timeout: 30_000 });
		equal(backend.hitsOf('/api/device/workerDetails').length, 1, 'a 403 is not retried');
		backend.reset();
		deviceBackend(backend, { '/api/device/workerDetails': [{ body: { success: false, error: '<i>gone away</i>' } }, { body: { success: false, error: '<i>gone away</i>' } }, { body: { success: false, error: '<i>gone away</i>' } }, { body: { success: false, error: '<i>gone away</i>' } }, { answer: details }] });
		const other = await open('/workers-activity/w-3', { store: COMPUTE_STORE, answers: computeShell() });
		await other.getByText('<i>gone away</i>').waitFor({ timeout: 30_000 });
		await other.getByRole('button', { name: 'Try again' }).click();
		await other.getByRole('heading', { name: 'UHD 620' }).waitFor();
	});

	test('devices: /compute loads neither the name lists nor, up front, the GPU table; a device page brings the lists', async ({ open, backend }) => {
		deviceBackend(backend);
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell() });
		const scripts = [];
		page.on('response', async (res) => {
			if (!res.url().endsWith('.js')) return;
			const body = await res.text().catch(() => '');
			scripts.push({ url: res.url(), table: body.includes('VideoCore VII'), lists: body.includes('zygotic') });
		});
		await onPage(page, 'Compute');
		await page.waitForSelector('[data-start-screen]', { state: 'detached', timeout: 30_000 });
		const upFront = await page.evaluate(() => [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href));
		await page.waitForFunction(() => document.querySelector('.link') !== null);
		await page.waitForTimeout(500);
		equal(scripts.some((s) => s.lists), false, 'the name lists stay out of /compute');
		const table = scripts.find((s) => s.table);
		assert(table, 'the GPU table arrives after the layout mounted');
		equal(upFront.includes(table.url), false, 'the GPU table is not preloaded up front');
		await page.evaluate(() => history.pushState({}, '', '/workers-activity/w-3'));
		await page.goto(page.url());
		await page.getByRole('heading', { name: 'UHD 620' }).waitFor({ timeout: 30_000 });
		await page.waitForFunction(() => document.title.endsWith(' | Quelvo') && !document.title.startsWith('Worker'));
		assert(scripts.some((s) => s.lists), 'the name lists arrive with the device page');
	});

	test('column pages: beside a heading, the columns are led to its lines from the card the first column ends in', async ({ openHarness }) => {
		const page = await openHarness({});
		// Two cards of six 40 px rows (padding 10, border 1: 262 px each); the
		// heading 23 px above the list; the floor 200 px below the list's top.
		const plan = await page.evaluate(async () => {
			document.head.insertAdjacentHTML(
				'beforeend',
				`<style>
					#cols { position: absolute; left: 0; top: 100px; width: 600px; }
					#cols h3 { position: absolute; left: 560px; top: -23px; margin: 0; height: 20px; }
					#cols .list { width: 500px; padding-top: var(--column-lead, 0px); }
					#cols .list[style*='--page-height'] { columns: 2; column-gap: 0; column-fill: auto; height: var(--page-height); }
					#cols .card { padding: 10px 0; border-top: 1px solid #fff; border-bottom: 1px solid #fff; }
					#cols .row { height: 40px; break-inside: avoid; }
				</style>`
			);
			const rows = (n, from) => Array.from({ length: n }, (_, i) => `<div class="row">row ${from + i}</div>`).join('');
			document.body.insertAdjacentHTML(
				'beforeend',
				`<div id="cols"><h3 id="beside">Beside</h3><div class="list"><div class="card">${rows(6, 0)}</div><div class="card">${rows(6, 6)}</div></div></div>`
			);
			const el = document.getElementById('cols');
			window.__harness.paginateColumns(el, { query: '(min-width: 100px)', box: '.list', item: '.row', card: '.card', floor: () => 300, besideHead: { head: '#beside', first: '.card' } });
			const list = el.querySelector('.list');
			for (let i = 0; i < 100 && !list.style.getPropertyValue('--page-height'); i++) await new Promise((r) => setTimeout(r, 20));
			await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
			return {
				height: list.style.getPropertyValue('--page-height'),
				lead: list.style.getPropertyValue('--column-lead'),
				marks: [...list.querySelectorAll('.row')].flatMap((r, i) => (r.hasAttribute('data-column-top') ? [i] : []))
			};
		});
		// The floor alone (first card) cannot hold the rest in one more column;
		// the first column grows into the second card, whose top 262 px sits
		// 285 px under the heading: 285 modulo the 40 px rows is 5.
		equal(plan.lead, '5.00px', 'the column lead');
		equal(plan.height, '324px', 'the page height: row 6 and the second card\'s foot');
		equal(JSON.stringify(plan.marks), '[7]', 'the second column starts at row 7');
	});

	test('devices: a long list is cut into two columns of one height on a wide window, one column on a narrow one', async ({ open, backend }) => {
		const many = Array.from({ length: 12 }, (_, i) => ({ worker_id: `m-${i}`, stake_index: i, graphics_card: `NVIDIA GeForce RTX ${3000 + i * 10}`, is_online: true }));
		deviceBackend(backend, { '/api/device/getAllWorkers': [{ body: many }] });
		const page = await open('/nodes', { store: { ...COMPUTE_STORE, 'devices.guideSeen': true }, answers: computeShell() });
		await page.setViewportSize({ width: 1200, height: 900 });
		await opened(page);
		const list = page.locator('.list[data-reveal]');
		await page.waitForFunction(() => document.querySelector('.list[data-reveal]')?.style.getPropertyValue('--page-height') !== '');
		const layout = await list.evaluate((el) => {
			const h = Number.parseFloat(el.style.getPropertyValue('--page-height'));
			const tops = [...el.querySelectorAll('.device-slot')].map((s) => s.hasAttribute('data-column-top'));
			const slots = [...el.querySelectorAll('.device-slot')].map((s) => Math.round(s.getBoundingClientRect().left) + ':' + Math.round(s.getBoundingClientRect().bottom));
			return { h, marks: tops.filter(Boolean).length, firstMark: tops.indexOf(true), bottom: el.getBoundingClientRect().top + h, scroll: window.scrollY, top: el.getBoundingClientRect().top, ch: el.getBoundingClientRect().height, slots: slots.join(' '), inner: innerHeight };
		});
		assert(layout.h > 0 && layout.bottom <= 900 - 24 + 1, `the first column ends above the floor: ${JSON.stringify(layout)}`);
		equal(layout.marks, 1, 'one column start');
		assert(layout.firstMark > 0, 'the second column starts after the first row');
		await page.setViewportSize({ width: 800, height: 900 });
		await page.waitForFunction(() => document.querySelector('.list[data-reveal]').style.getPropertyValue('--page-height') === '');
		equal(await page.locator('[data-column-top]').count(), 0, 'no marks on a narrow window');
	});
}
