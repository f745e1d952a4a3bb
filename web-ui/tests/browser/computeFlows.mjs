// Browser tests of the compute page: Start and Stop through the stand-in
// bridge, refused Starts, the take-over, the rings at frozen dates, layouts.

import { installStandInBridge } from '../support/standInBridge.js';
import { SIGNED_IN, scriptBackend, shellAnswers } from './flows.mjs';

export const COMPUTE_STORE = { ...SIGNED_IN, 'compute.entityToken': 'entity-1' };

export function computeShell(over = {}) {
	const ok = (result = null) => ({ result });
	return shellAnswers({
		compute_user_is_running: ok(false),
		compute_pause_reason: ok({ paused: false, reason: null, sampled: true }),
		compute_yield_state: ok(false),
		compute_user_start: ok(),
		runtime_watch_observe: ok(),
		compute_network_policy_set: ok({ ok: false, supported: false }),
		asset_uninstall: ok(),
		epoch_fetch: ok({ epoch_clock: { epoch: 3, epoch_progress_s: 3600, running: true } }),
		...over
	});
}

const V1 = { runtimeArbitration: 'v1', activeRuntime: null };

export function computeBackend(backend, over = {}) {
	scriptBackend(backend, {
		'/api/device/worker/runtime': [{ body: V1 }],
		'/api/device/worker/runtime/claim': [{ body: {} }],
		'/api/device/worker/runtime/release': [{ body: {} }],
		'/api/device/state-hint': [{ body: {} }],
		'/api/device-epochs': [{ body: { deviceEpochs: 40 } }],
		...over
	});
}

export function registerComputeFlows(test, { assert, equal, onPage, decodePng }) {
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

	async function released(page) {
		await onPage(page, 'Compute');
		await page.waitForSelector('[data-start-screen]', { state: 'detached', timeout: 30_000 });
	}

	/** The node as the shell plays it: Start and Stop flip what the poll answers. */
	async function playNode(page) {
		await page.evaluate(() => {
			const s = window.__standIn;
			window.__running = false;
			s.answers.compute_user_start = () => {
				window.__running = true;
				return null;
			};
			s.answers.compute_user_stop = () => {
				window.__running = false;
				return null;
			};
			s.answers.compute_user_is_running = () => window.__running;
		});
	}

	async function openAt(context, origin, path, script, time) {
		const page = await context.newPage();
		await page.addInitScript({ content: `(${installStandInBridge.toString()})(window, ${JSON.stringify(script)});` });
		await page.clock.install({ time: new Date(time) });
		await page.goto(origin + path);
		return page;
	}

	const button = (page, name) => page.getByRole('button', { name, exact: true });

	test('compute: Start, running, Stop, with the claim, the hints and the release', async ({ open, backend }) => {
		computeBackend(backend);
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell() });
		await released(page);
		await playNode(page);
		await button(page, 'Start node').click();
		await button(page, 'Stop node').waitFor();
		const claim = backend.hitsOf('/api/device/worker/runtime/claim');
		equal(claim.length, 1, 'one claim');
		equal(JSON.stringify(claim[0].body), JSON.stringify({ worker_id: 'w-1', runtime: 'desktop', via: 'click' }), 'claim body');
		await page.waitForFunction(() => window.__standIn.names().includes('compute_user_start'));
		const hints = () => backend.hitsOf('/api/device/state-hint').map((h) => h.body.state);
		await page.waitForFunction(() => true);
		assert(hints().includes('running'), 'the running hint was sent');
		await looksLikeTheApp(page, '/compute narrow');
		// The cooldown after turning on swallows a click at once; then Stop works.
		await button(page, 'Stop node').click();
		equal(await page.evaluate(() => window.__standIn.names().includes('compute_user_stop')), false, 'a click in the cooldown does nothing');
		await page.waitForTimeout(1600);
		await button(page, 'Stop node').click();
		await button(page, 'Start node').waitFor();
		equal(backend.hitsOf('/api/device/worker/runtime/release').length, 1, 'one release');
		assert(hints().includes('stopped'), 'the stopped hint was sent');
	});

	const refusals = [
		['compute_user_start: refused — this device was removed from the account', 'Pair this device again.', 'tooltip'],
		['compute_user_start: envelope expired', 'Your node package is being refreshed: this takes a few seconds after the app starts. Try again in a moment.', 'status'],
		['compute_user_start: no compute bundle installed', 'Your node package has not arrived yet. It downloads automatically, so try again shortly.', 'status'],
		['compute_user_start: asset-sync not initialised', 'The app is still connecting. Give it a few seconds and try again.', 'status'],
		['compute_user_start:   ', 'Could not start your node. Please try again.', 'status'],
		['compute_user_start: <img src=x onerror=alert(1)> said no', 'Could not start your node: <img src=x onerror=alert(1)> said no', 'status']
	];
	for (const [error, words, where] of refusals) {
		test(`compute: a Start refused with "${error.trim()}" shows its words`, async ({ open, backend }) => {
			computeBackend(backend);
			const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell({ compute_user_start: { error } }) });
			await released(page);
			await button(page, 'Start node').click();
			if (where === 'tooltip') await page.getByRole('tooltip').filter({ hasText: words }).waitFor();
			else await page.locator('.start-line', { hasText: words }).waitFor();
			equal(await page.locator('img[src="x"]').count(), 0, 'server words stay text');
			await button(page, 'Start node').waitFor();
		});
	}

	test('compute: an orphaned bundle is uninstalled and the interface reloads', async ({ open, backend }) => {
		computeBackend(backend);
		const path = '/home/u/.local/share/com.quelvo.app/bundles/scripts/main-7/content/main.js';
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell({ compute_user_start: { error: `compute_user_start: bundle entry not found at ${path}` } }) });
		await released(page);
		await page.evaluate(() => {
			window.__standIn.answers.asset_uninstall = (a) => {
				sessionStorage.setItem('uninstalled', a.bundleId);
				return null;
			};
		});
		const reloaded = page.waitForEvent('load');
		await button(page, 'Start node').click();
		await reloaded;
		equal(await page.evaluate(() => sessionStorage.getItem('uninstalled')), 'main-7', 'the orphan was uninstalled');
		await released(page);
	});

	test('compute: running in the browser offers the take-over; a refused claim shows its words and starts nothing', async ({ open, backend }) => {
		computeBackend(backend, {
			'/api/device/worker/runtime': [{ body: { ...V1, activeRuntime: 'browser', activeRuntimeId: 'br-1' } }],
			'/api/device/worker/runtime/claim': [{ status: 409, body: { error: 'RUNTIME_CLAIM_STALE' } }]
		});
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell() });
		await released(page);
		await button(page, 'Take over').waitFor();
		await page.getByText('Running in your browser, not on this computer').first().waitFor();
		await button(page, 'Take over').click();
		const dialog = page.getByRole('dialog', { name: 'Move the node to this computer?' });
		await dialog.waitFor();
		await looksLikeTheApp(page, 'the take-over dialog');
		await page.getByRole('button', { name: 'Move it here' }).click();
		await page.getByText('Something else claimed your node first, so it was left running there. Try again to move it here.').waitFor();
		equal(await page.evaluate(() => window.__standIn.names().includes('compute_user_start')), false, 'nothing started');
	});

	test('compute: a granted take-over starts the node here', async ({ open, backend }) => {
		let claimed = false;
		computeBackend(backend, {
			'/api/device/worker/runtime': [{ answer: () => ({ body: claimed ? { ...V1, activeRuntime: 'desktop' } : { ...V1, activeRuntime: 'browser' } }) }],
			'/api/device/worker/runtime/claim': [
				{
					answer: () => {
						claimed = true;
						return { body: {} };
					}
				}
			]
		});
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell() });
		await released(page);
		await playNode(page);
		await button(page, 'Take over').click();
		await page.getByRole('button', { name: 'Move it here' }).click();
		await button(page, 'Stop node').waitFor();
		const observed = await page.evaluate(() => window.__standIn.calls.filter((c) => c.name === 'runtime_watch_observe').map((c) => c.args.observation.activeRuntime));
		assert(observed.includes('browser') && observed.includes('desktop'), `each read reached the shell: ${observed}`);
	});

	test('compute: a backend that cannot arbitrate lets the Start go ahead with the unchecked sentence', async ({ open, backend }) => {
		computeBackend(backend, { '/api/device/worker/runtime': [{ status: 404, body: {} }] });
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell() });
		await released(page);
		await playNode(page);
		await button(page, 'Start node').click();
		await button(page, 'Stop node').waitFor();
		await page.getByText("This node was started here without checking whether it is also running in your browser: this server can't answer that yet. If it is, stop it there.").waitFor();
	});

	test('compute: a helper that died at launch shows its sentence under the button', async ({ open, backend }) => {
		computeBackend(backend);
		const failure = { component: 'render_host', code: 127, kind: 'missing_runtime', exit: 'exit status: 127' };
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell({ compute_state_get: { result: { supported: false, blockers: {}, hostFailure: failure } } }) });
		await released(page);
		await page.getByText('Quelvo could not start its page renderer (quelvo-render-host): a program or shared library it needs is missing on this computer.', { exact: false }).waitFor();
	});

	const dates = [
		['2025-12-09T12:00:00Z', 'N/A', '10th Dec'],
		['2025-12-17T17:59:00Z', '97%', '0d 0h'],
		['2025-12-17T18:00:30Z', '100%', '6d 23h']
	];
	for (const [time, figure, sub] of dates) {
		test(`compute: the uptime ring at ${time} reads ${figure} (${sub})`, async ({ context, origin, backend }) => {
			computeBackend(backend);
			const page = await openAt(context, origin, '/compute', { store: COMPUTE_STORE, answers: computeShell() }, time);
			await released(page);
			await page.locator('[data-uptime]', { hasText: figure }).waitFor();
			equal(await page.locator('[data-uptime-sub]').textContent(), sub, 'sub-line');
			if (figure !== 'N/A') {
				const hit = backend.hitsOf('/api/device-epochs')[0];
				equal(hit.query.get('workerId'), 'w-1', 'worker id');
				equal(hit.query.get('app_pub_key'), 'acct-1', 'account key');
			}
			// The epoch ring, read through epoch_fetch: 3,600 s into the epoch.
			await page.locator('[data-epoch-percent]', { hasText: '25%' }).waitFor();
			const fetch = await page.evaluate(() => window.__standIn.calls.find((c) => c.name === 'epoch_fetch').args);
			equal(fetch.token, 'entity-1', 'epoch_fetch token');
			equal(fetch.baseUrl, 'https://broker.quelvo.example', 'epoch_fetch base');
			await button(page, 'Uptime').click();
			await page.getByRole('tooltip').filter({ hasText: 'The cycle resets every Wednesday at 18:00 UTC.' }).waitFor();
		});
	}

	test('compute: the wide layout has the Lite node heading and the Mother node panel; the narrow one neither', async ({ open, backend, context }) => {
		computeBackend(backend);
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell() });
		await released(page);
		equal(await page.getByRole('heading', { name: 'Mother node' }).count(), 0, 'no panel when narrow');
		await page.getByText('v2.1.8').waitFor();
		await page.setViewportSize({ width: 1200, height: 900 });
		await page.getByRole('heading', { name: 'Lite node' }).waitFor();
		await page.getByRole('heading', { name: 'Mother node' }).waitFor();
		// Tasks are still undecided: the wide layout asks once.
		await page.getByRole('dialog', { name: 'Enable Tasks' }).waitFor();
		await page.getByRole('button', { name: 'Not Now' }).click();
		await page.getByRole('dialog', { name: 'Enable Tasks' }).waitFor({ state: 'detached' });
		await looksLikeTheApp(page, '/compute wide');
		await page.getByRole('button', { name: 'Open mother node' }).click();
		const opened = await page.evaluate(() => window.__standIn.calls.filter((c) => c.name === 'plugin:opener|open_url').map((c) => c.args.url));
		equal(opened.at(-1), 'https://app.quelvo.example', 'the web app opened');
		await page.getByRole('button', { name: 'How Lite node works' }).click();
		await page.getByRole('dialog', { name: 'What Lite node is' }).waitFor();
		await page.getByRole('button', { name: 'Next' }).click();
		await page.getByRole('dialog', { name: 'Start and stop' }).waitFor();
		await page.keyboard.press('Escape');
		await page.getByRole('button', { name: 'How Lite node works' }).click();
		await page.getByRole('dialog', { name: 'What Lite node is' }).waitFor();
		await page.setViewportSize({ width: 1000, height: 900 });
		await page.keyboard.press('Escape');
		equal(await page.getByRole('dialog', { name: 'Enable Tasks' }).count(), 0, 'the prompt opens only once');
		void context;
	});

	test('compute: the screen is scaled to the height of the window, and not scaled where it fits', async ({ open, backend }) => {
		computeBackend(backend);
		const page = await open('/compute', { store: COMPUTE_STORE, answers: computeShell() });
		await released(page);
		await page.getByText('v2.1.8').waitFor();
		await page.locator('[data-compute-screen] svg circle').first().waitFor();
		const fitOf = () =>
			page.evaluate(() => {
				const screen = document.querySelector('[data-compute-screen]');
				const rings = screen.querySelector('.screen-fit').lastElementChild.getBoundingClientRect();
				const version = [...document.querySelectorAll('.version')].at(-1).getBoundingClientRect();
				const bar = document.querySelector('#bottom-navigation')?.getBoundingClientRect();
				return {
					scale: Number(screen.dataset.fit),
					scrolls: document.scrollingElement.scrollHeight - window.innerHeight,
					ringsBottom: rings.bottom,
					versionBottom: version.bottom,
					barTop: bar ? bar.top : window.innerHeight,
					innerHeight: window.innerHeight
				};
			});
		// Settled: the pass runs on the next frame after each change of size.
		const settled = async (what, check) => {
			let last;
			for (let i = 0; i < 50; i++) {
				last = await fitOf();
				if (check(last)) return last;
				await page.waitForTimeout(100);
			}
			throw new Error(`${what}: ${JSON.stringify(last)}`);
		};
		// 960 × 680: the screen at its own size would run under the tab bar.
		const narrow = await settled('narrow 960 × 680 fits without scrolling', (f) => f.scale < 1 && f.scrolls <= 0);
		assert(narrow.ringsBottom <= narrow.barTop && narrow.versionBottom <= narrow.barTop, `the rings and the version line sit above the tab bar: ${JSON.stringify(narrow)}`);
		await page.setViewportSize({ width: 960, height: 520 });
		const lower = await settled('a lower window scales further', (f) => f.scale < narrow.scale && f.scrolls <= 0);
		assert(lower.scale >= 0.5, `never below half its size: ${lower.scale}`);
		await page.setViewportSize({ width: 960, height: 1200 });
		await settled('a tall window leaves the screen at its own size', (f) => f.scale === 1);
		equal(await page.locator('[data-compute-screen] .screen-fit').evaluate((el) => el.style.transform), '', 'no transform at full size');
		await page.setViewportSize({ width: 1200, height: 800 });
		await page.getByRole('heading', { name: 'Lite node' }).waitFor();
		await settled('wide 1200 × 800 fits without scrolling', (f) => f.scrolls <= 0 && f.ringsBottom <= f.barTop);
	});

	const autostart = (status, canRegister = true, canOpenSystemSettings = false) => ({ result: { status, willLaunchAtLogin: status === 'enabled', canRegister, canOpenSystemSettings } });
	const settingsShell = (over = {}) =>
		computeShell({
			autostart_status: autostart('notRegistered'),
			autostart_set: autostart('enabled'),
			autostart_open_system_settings: { result: null },
			workprofile_get_state: { result: { ok: true, supported: false, active: false, paused: false, provisionable: false } },
			account_purge_local: { result: null },
			device_soft_delete: { result: null },
			compute_consent_revoke: { result: { ok: true, supported: false } },
			...over
		});
	const storeOf = (page) => page.evaluate(() => Object.fromEntries(window.__standIn.store));

	test('settings: paid data switches store their value and the status follows', async ({ open, backend }) => {
		computeBackend(backend);
		const page = await open('/settings', { store: { ...COMPUTE_STORE, 'network.linkMetered': 'sometimes' }, answers: settingsShell() });
		await onPage(page, 'Settings');
		await page.waitForSelector('[data-start-screen]', { state: 'detached', timeout: 30_000 });
		await page.getByText('Linux unsure? Reported as unknown.').waitFor();
		const paid = page.getByRole('switch', { name: 'This connection has paid data' });
		equal(await paid.isDisabled(), true, 'row 2 disabled under auto');
		await looksLikeTheApp(page, '/settings');
		await page.getByRole('switch', { name: 'Let Linux detect paid data' }).click();
		await page.getByText('Reported as paid data.').waitFor();
		equal((await storeOf(page))['network.linkMetered'], 'metered', 'metered stored');
		await paid.click();
		await page.getByText('Reported as not paid.').waitFor();
		equal((await storeOf(page))['network.linkMetered'], 'unmetered', 'unmetered stored');
	});

	const autostartStates = [
		['notRegistered', autostart('notRegistered'), 'Node resumes.', false, false],
		['enabled', autostart('enabled'), 'Node resumes.', false, false],
		['unsupported', autostart('unsupported', false), 'Needs a desktop that starts autostart entries.', true, false],
		['requiresApproval', autostart('requiresApproval', false, true), 'Turned off in System Settings.', true, true]
	];
	for (const [name, answer, line, disabled, offersSettings] of autostartStates) {
		test(`settings: start at login "${name}"`, async ({ open, backend }) => {
			computeBackend(backend);
			const page = await open('/settings', { store: COMPUTE_STORE, answers: settingsShell({ autostart_status: answer }) });
			await onPage(page, 'Settings');
			await page.locator('[data-autostart-line]', { hasText: line }).waitFor();
			const sw = page.getByRole('switch', { name: 'Start at login' });
			equal(await sw.isDisabled(), disabled, 'switch disabled');
			equal(await page.getByRole('button', { name: 'Open Login Items' }).count(), offersSettings ? 1 : 0, 'Open Login Items');
			if (name === 'notRegistered') {
				await sw.click();
				await page.waitForFunction(() => document.querySelector('input[aria-label="Start at login"]').checked);
				const set = await page.evaluate(() => window.__standIn.calls.find((c) => c.name === 'autostart_set').args);
				equal(set.enabled, true, 'autostart_set enabled');
			}
		});
	}

	test('settings: remove device runs its steps in order and ends on /welcome', async ({ open, backend }) => {
		computeBackend(backend, { '/terminal/revoke': [{ body: {} }] });
		const page = await open('/settings', { store: { ...COMPUTE_STORE, 'compute.deviceId': 'd-1' }, answers: settingsShell() });
		await onPage(page, 'Settings');
		await page.waitForSelector('[data-start-screen]', { state: 'detached', timeout: 30_000 });
		await page.getByRole('button', { name: 'Remove device' }).click();
		await page.getByText('Your contributions stay on your account.', { exact: false }).waitFor();
		await page.getByRole('button', { name: 'Remove and sign out' }).click();
		await page.waitForURL('**/welcome');
		const names = await page.evaluate(() => window.__standIn.names());
		const order = ['device_soft_delete', 'compute_consent_revoke', 'pool_worker_clear', 'auth_clear_token', 'compute_user_stop'].map((n) => names.indexOf(n));
		assert(order.every((i) => i >= 0) && order.join() === [...order].sort((a, b) => a - b).join(), `order ${order}`);
		equal(backend.hitsOf('/terminal/revoke').length, 1, 'signed out at the sign-in service');
	});

	test('settings: delete account signs out before the purge; a failing DELETE leaves everything in place', async ({ open, backend }) => {
		computeBackend(backend, { '/api/account/me': [{ status: 500, body: { error: 'down' } }, { body: { ok: true } }] });
		const page = await open('/settings', { store: COMPUTE_STORE, answers: settingsShell() });
		await onPage(page, 'Settings');
		await page.waitForSelector('[data-start-screen]', { state: 'detached', timeout: 30_000 });
		await page.getByRole('button', { name: 'Delete account' }).click();
		await page.getByRole('button', { name: 'Continue' }).click();
		const final = page.getByRole('button', { name: 'Delete permanently' });
		equal(await final.isDisabled(), true, 'disabled before typing');
		await page.getByRole('textbox', { name: 'Type DELETE' }).fill(' delete ');
		await final.click();
		await page.getByRole('alert').filter({ hasText: 'Request failed with status code 500' }).waitFor();
		const kept = await storeOf(page);
		equal(kept['compute.accessToken'] !== undefined, true, 'the session is still stored');
		equal((await page.evaluate(() => window.__standIn.names())).includes('account_purge_local'), false, 'nothing purged');
		await final.click();
		await page.waitForURL('**/onboarding');
		const names = await page.evaluate(() => window.__standIn.names());
		const purge = names.indexOf('account_purge_local');
		assert(names.indexOf('plugin:store|clear') < purge && names.indexOf('compute_user_stop') < names.indexOf('plugin:store|clear'), `order: ${names.join(',')}`);
		const writes = names.slice(purge + 1).filter((n) => /^plugin:store\|(set|delete)$/.test(n));
		equal(writes.length, 0, `store writes after the purge: ${writes}`);
	});
}
