// Browser tests: Debian's Chromium, driven by playwright-core, against the
// built front end with the stand-in bridge injected before any page script.

import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installStandInBridge } from '../support/standInBridge.js';
import { decodePng } from './png.mjs';
import { loadAssets, startAppServer } from './server.mjs';
import { registerFlows, scriptBackend, shellAnswers, SIGNED_IN } from './flows.mjs';
import { registerComputeFlows } from './computeFlows.mjs';
import { registerDeviceFlows } from './deviceFlows.mjs';
import { startStandInServer } from '../support/standInServer.js';
import { registerTaskFlows } from './tasksFlows.mjs';
import { registerFirstScreenFlows } from './firstScreenFlows.mjs';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const BUILD = here('../../build');
const HARNESS = here('../../build-harness');

function findChromium() {
	if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
	for (const name of ['chromium', 'chromium-browser']) {
		try {
			const p = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
			if (p) return p;
		} catch {
			// try the next name
		}
	}
	throw new Error('chromium not found on PATH (install the Debian package "chromium")');
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

function assert(cond, message) {
	if (!cond) throw new Error(message);
}
function equal(actual, expected, what) {
	if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// ---- app ---------------------------------------------------------------------

const onPage = (page, name) => page.waitForSelector(`main[data-page="${name}"]`, { state: 'attached' });

test('start-up without a session goes to /welcome and replaces the entry', async ({ open }) => {
	const page = await open('/', {});
	await page.waitForURL('**/welcome');
	await onPage(page, 'Welcome');
	// The blank page the tab opened with, then /welcome in place of /.
	equal(await page.evaluate(() => history.length), 2, 'history length');
});

test('start-up with an access token goes to /compute', async ({ open, backend }) => {
	scriptBackend(backend);
	const page = await open('/', { store: SIGNED_IN, answers: shellAnswers() });
	await page.waitForURL('**/compute');
	await onPage(page, 'Compute');
});

test('a refresh token without an account key goes to /onboarding once the welcome was seen', async ({ open }) => {
	const page = await open('/', { store: { 'compute.refreshToken': 'r', 'compute.welcomeSeen': true } });
	await page.waitForURL('**/onboarding');
	await onPage(page, 'Onboarding');
});

test('a deep route survives a reload', async ({ open, backend }) => {
	scriptBackend(backend);
	const agreed = { 'tasks.consent': { 'acct-1': { state: 'enabled', at: '2026-01-31T18:00:00Z', version: 1 } } };
	const page = await open('/tasks/a-42', { store: { ...SIGNED_IN, ...agreed }, answers: shellAnswers() });
	await onPage(page, 'Task');
	const res = await page.reload();
	equal(res.status(), 200, 'reload status');
	await onPage(page, 'Task');
	equal(new URL(page.url()).pathname, '/tasks/a-42', 'path after reload');
});

test('an unknown address shows the error page, and Back to start goes to /', async ({ open }) => {
	const page = await open('/no/such/screen', {});
	await page.getByText('Error 404').waitFor();
	await page.getByRole('heading', { name: 'Page not found' }).waitFor();
	await page.getByText('This screen does not exist in Quelvo Desktop 2.0.').waitFor();
	await page.getByRole('button', { name: 'Back to start' }).click();
	await page.waitForURL('**/welcome');
});

test('/diagnostics answers the error page', async ({ open }) => {
	const page = await open('/diagnostics', {});
	await page.getByRole('heading', { name: 'Page not found' }).waitFor();
});

test('the error page is drawn with the app styling and bundled font only', async ({ open, origin }) => {
	const page = await open('/nowhere', {});
	const foreign = [];
	page.on('request', (r) => {
		const asset = ['font', 'stylesheet', 'script', 'image', 'media', 'document'].includes(r.resourceType());
		if (asset && !r.url().startsWith(origin) && !r.url().startsWith('data:')) foreign.push(r.url());
	});
	await page.getByRole('heading', { name: 'Page not found' }).waitFor();
	await page.evaluate(() => document.fonts.ready);
	const font = await page.evaluate(() => ({
		family: getComputedStyle(document.querySelector('h1')).fontFamily,
		loaded: document.fonts.check('700 24px "Source Sans 3"', 'Page not found')
	}));
	assert(font.family.includes('Source Sans 3'), `heading font is ${font.family}`);
	assert(font.loaded, 'Source Sans 3 is not loaded');
	const shot = decodePng(await page.screenshot());
	let background = 0;
	let accent = 0;
	const colours = new Set();
	for (let i = 0; i < shot.pixels.length; i += 4) {
		const [r, g, b] = [shot.pixels[i], shot.pixels[i + 1], shot.pixels[i + 2]];
		colours.add((r >> 4) * 256 + (g >> 4) * 16 + (b >> 4));
		if (r < 24 && g < 40 && b < 40) background++;
		if (Math.abs(r - 0x2d) < 24 && Math.abs(g - 0xd4) < 24 && Math.abs(b - 0xb8) < 24) accent++;
	}
	const total = shot.width * shot.height;
	assert(colours.size > 20, `screenshot looks blank (${colours.size} colours)`);
	assert(background > total * 0.5, 'the dark background does not fill the window');
	assert(accent > 500, `the accent button is missing (${accent} pixels)`);
	equal(foreign.length, 0, `assets loaded from outside the app (${foreign.join(', ')})`);
});

test('the focus ring shows from a Tab press until the next pointer press', async ({ open }) => {
	const page = await open('/nowhere', {});
	await page.getByRole('button', { name: 'Back to start' }).waitFor();
	const mark = () => page.evaluate(() => document.documentElement.hasAttribute('data-focus-ring'));
	equal(await mark(), false, 'before Tab');
	await page.keyboard.press('Tab');
	equal(await mark(), true, 'after Tab');
	await page.mouse.click(5, 5);
	equal(await mark(), false, 'after a click');
});

test('F5 and Ctrl+R only dispatch app-refresh, even in a text field', async ({ open }) => {
	const page = await open('/nowhere', {});
	await page.getByRole('button', { name: 'Back to start' }).waitFor();
	// The desktop keys are installed once the platform is known.
	await page.waitForFunction(() => window.__standIn.names().includes('plugin:os|platform'));
	await page.evaluate(() => {
		window.__refreshes = 0;
		window.__stillHere = true;
		window.addEventListener('app-refresh', () => window.__refreshes++);
		const input = document.createElement('input');
		input.id = 'typed';
		document.body.append(input);
		input.focus();
	});
	await page.keyboard.press('F5');
	await page.keyboard.press('Control+r');
	await page.waitForFunction(() => window.__refreshes === 2);
	equal(await page.evaluate(() => window.__stillHere), true, 'page was not reloaded');
});

test('a pairing link at start-up and again by event is handled once', async ({ open }) => {
	const page = await open('/welcome', { startLinks: ['quelvo://pair?code=PAIR1'] });
	await page.waitForURL('**/onboarding/pair');
	await page.waitForFunction(() => window.__standIn.listening('deep-link://new-url') > 0);
	const ignored = page.waitForEvent('console', (m) => m.text().includes('[deeplink] ignored: duplicate-delivery'));
	await page.evaluate(() => window.__standIn.emit('deep-link://new-url', ['quelvo://pair?code=PAIR1']));
	await ignored;
	equal(new URL(page.url()).pathname, '/onboarding/pair', 'still on the pair page');
});

test('the browser back step from an app page to onboarding is refused while signed in', async ({ open, backend }) => {
	scriptBackend(backend);
	const page = await open('/onboarding/nope', { store: SIGNED_IN, answers: shellAnswers() });
	await page.getByRole('button', { name: 'Back to start' }).click();
	await page.waitForURL('**/compute');
	await onPage(page, 'Compute');
	// The start-up has finished: nothing of it moves the page any more.
	await page.waitForSelector('[data-start-screen]', { state: 'detached' });
	// The shell announces a renewal. The start-up sent its own auth_set_token
	// already, so that command says nothing about the renewal: wait for the
	// renewal to be taken in, presence check included, before stepping back.
	const lines = [];
	page.on('console', (m) => lines.push(m.text()));
	await page.evaluate(() =>
		window.__standIn.emit('auth_token_refreshed', { accessToken: 'a2', refreshToken: 'r2', expiresAt: 1, persisted: true })
	);
	for (;;) {
		const taken = lines.findIndex((l) => l.startsWith('[auth] native refresh succeeded'));
		if (taken >= 0 && lines.slice(taken).some((l) => l.startsWith('[worker-presence]'))) break;
		await page.waitForEvent('console');
	}
	assert(
		await page.evaluate(() => window.__standIn.calls.some((c) => c.name === 'auth_set_token' && c.args?.token === 'a2')),
		'the renewed bearer did not reach the shell'
	);
	await page.evaluate(() => {
		window.__pops = 0;
		addEventListener('popstate', () => window.__pops++);
		history.back();
	});
	await page.waitForFunction(() => window.__pops >= 2 && location.pathname === '/compute');
	await onPage(page, 'Compute');
});

test('the same back step is allowed when signed out', async ({ open }) => {
	// A bearer without an account: the bootstrap leaves for node setup, which forwards to pairing.
	const page = await open('/onboarding/nope', { store: { 'compute.accessToken': 'a' }, answers: shellAnswers() });
	await page.getByRole('button', { name: 'Back to start' }).click();
	await page.waitForURL('**/onboarding/pair');
	await page.evaluate(() => history.back());
	await page.waitForURL('**/onboarding/nope');
	await page.getByRole('heading', { name: 'Page not found' }).waitFor();
});

test('early errors are replayed once reports start, at most 100, scrubbed, posted straight to the collector', async ({ open, context }) => {
	const envelopes = [];
	await context.route('https://reports.quelvo.example/**', (route) => {
		envelopes.push(route.request().postData() ?? '');
		return route.fulfill({ status: 200, body: '{}' });
	});
	// Hold the report library back until the early errors are logged.
	let release;
	const gate = new Promise((r) => (release = r));
	let held = false;
	await context.route('**/_app/immutable/chunks/*.js', async (route) => {
		const res = await route.fetch();
		const body = await res.body();
		if (body.includes('sentry_key')) {
			held = true;
			await gate;
		}
		await route.fulfill({ response: res, body });
	});
	const page = await open('/nowhere', {});
	await page.getByRole('heading', { name: 'Page not found' }).waitFor();
	for (let i = 0; i < 200 && !held; i++) await new Promise((r) => setTimeout(r, 25));
	assert(held, 'the report library was never requested');
	await page.evaluate(() => {
		for (let i = 1; i <= 105; i++) console.error(`early failure #${i}# token=abc${i}def`);
	});
	release();
	// The message of each event envelope (an envelope is a header line, then item header and payload lines).
	const messages = () =>
		envelopes.flatMap((e) => {
			const [, item, payload] = e.split('\n');
			if (!item || JSON.parse(item).type !== 'event') return [];
			const event = JSON.parse(payload);
			return [String(event.message ?? event.logentry?.message ?? event.exception?.values?.[0]?.value ?? '')];
		});
	const arrived = () => new Set(messages().flatMap((m) => [...m.matchAll(/early failure #(\d+)#/g)].map((x) => Number(x[1]))));
	for (let i = 0; i < 400 && arrived().size < 100; i++) await new Promise((r) => setTimeout(r, 25));
	await page.evaluate(() => console.error('after start'));
	for (let i = 0; i < 400 && !messages().includes('after start'); i++) await new Promise((r) => setTimeout(r, 25));
	const got = arrived();
	equal(got.size, 100, `replayed events (missing: ${Array.from({ length: 100 }, (_, i) => i + 1).filter((n) => !got.has(n)).join(',')})`);
	assert([...got].every((n) => n <= 100), 'an event beyond the first 100 was replayed');
	assert(envelopes.every((e) => !/token=abc\d+def/.test(e)), 'a secret reached the collector');
	assert(envelopes.some((e) => e.includes('token=[Filtered]')), 'scrubbed value missing');
	assert(await page.evaluate(() => window.__standIn.names().includes('telemetry_envelope_send')), 'the shell command was not tried first');
	assert(messages().includes('after start'), 'console errors after the start are not reported');
	const urls = envelopes.filter((e) => e.includes('"type":"event"')).map((e) => JSON.parse(e.split('\n')[2]).request?.url);
	assert(urls.length > 0 && urls.every((u) => u === 'app://nowhere'), `request addresses ${[...new Set(urls)].join(', ')}`);
});

// ---- components (harness) -------------------------------------------------------

test('toasts stack, expire after their duration and close with Dismiss', async ({ openHarness }) => {
	const page = await openHarness({ clock: true });
	await page.evaluate(() => {
		window.__harness.toasts.show('<b>from the server</b>', 'info');
		window.__harness.toasts.show('Upload failed', 'error', 0);
	});
	const alerts = page.getByRole('alert');
	await page.waitForFunction(() => document.querySelectorAll('[role="alert"]').length === 2);
	equal(await alerts.first().locator('.message').textContent(), '<b>from the server</b>', 'server text shown as text');
	equal(await page.locator('.toast b').count(), 0, 'no markup from a message');
	await page.clock.runFor(3000);
	await page.waitForFunction(() => document.querySelectorAll('[role="alert"]').length === 1);
	equal(await alerts.first().locator('.message').textContent(), 'Upload failed', 'the sticky toast stays');
	await page.getByRole('button', { name: 'Dismiss' }).click();
	await page.clock.runFor(500);
	await page.waitForFunction(() => document.querySelectorAll('[role="alert"]').length === 0);
});

test('Enter clicks the one primary button of the topmost dialog, not a danger button', async ({ openHarness }) => {
	const page = await openHarness({});
	await page.click('#open-first');
	await page.getByRole('dialog', { name: 'First dialog' }).waitFor();
	await page.keyboard.press('Enter');
	await page.waitForFunction(() => document.querySelector('#log').textContent === 'first-confirm');
	await page.click('#open-first');
	await page.click('#open-second');
	await page.getByRole('dialog', { name: 'Second dialog' }).waitFor();
	await page.keyboard.press('Enter');
	equal(await page.locator('#log').textContent(), 'first-confirm', 'Enter on a danger-only dialog does nothing');
	equal(await page.getByRole('dialog').count(), 2, 'both dialogs still open');
});

test('the last dialog traps Tab and gives focus back on close; a busy dialog ignores Escape and the backdrop', async ({ openHarness }) => {
	const page = await openHarness({});
	await page.click('#open-first');
	const first = page.getByRole('dialog', { name: 'First dialog' });
	await first.waitFor();
	equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'dialog', 'opening focuses the dialog');
	const inFirst = () => page.evaluate(() => document.activeElement.closest('[role="dialog"]')?.getAttribute('aria-labelledby') ?? 'outside');
	const firstId = await first.getAttribute('aria-labelledby');
	assert(/^confirm-title-[0-9a-z]{7}$/.test(firstId), `title id ${firstId}`);
	for (let i = 0; i < 5; i++) {
		await page.keyboard.press('Tab');
		equal(await inFirst(), firstId, `Tab ${i + 1} stays in the first dialog`);
	}
	await page.click('#open-second');
	const second = page.getByRole('dialog', { name: 'Second dialog' });
	await second.waitFor();
	const secondId = await second.getAttribute('aria-labelledby');
	for (let i = 0; i < 3; i++) {
		await page.keyboard.press('Shift+Tab');
		equal(await inFirst(), secondId, `Shift+Tab ${i + 1} stays in the second dialog`);
	}
	await page.keyboard.press('Escape');
	await page.waitForFunction(() => document.querySelector('#log').textContent === 'second-cancel');
	equal(await page.evaluate(() => document.activeElement.id), 'open-second', 'focus returns to the opener');
	await page.click('#make-busy');
	await page.keyboard.press('Escape');
	await page.mouse.click(3, 3);
	equal(await page.locator('#log').textContent(), 'second-cancel', 'busy dialog stays');
	await first.waitFor();
	await page.click('#make-busy');
	await page.keyboard.press('Escape');
	await page.waitForFunction(() => document.querySelector('#log').textContent === 'second-cancel,first-cancel');
});

test('an icon-only control shows its label as a tip after 400 ms of hovering', async ({ openHarness }) => {
	const page = await openHarness({ clock: true });
	const hover = await page.evaluate(() => matchMedia('(hover: hover)').matches);
	if (!hover) return; // this browser reports no hover-capable pointer: no tips to show
	await page.hover('#icon-only');
	await page.clock.runFor(399);
	equal(await page.locator('.name-tip').count(), 0, 'no tip before 400 ms');
	await page.clock.runFor(1);
	await page.locator('.name-tip', { hasText: 'Refresh list' }).waitFor();
	equal(await page.locator('#icon-only').getAttribute('data-icon-only'), '', 'marked icon-only');
	await page.mouse.move(300, 400);
	await page.waitForFunction(() => document.querySelectorAll('.name-tip').length === 0);
});

registerFlows(test, { assert, equal, onPage, decodePng });
registerComputeFlows(test, { assert, equal, onPage, decodePng });
registerDeviceFlows(test, { assert, equal, onPage, decodePng });
registerTaskFlows(test, { assert, equal, onPage, decodePng });
registerFirstScreenFlows(test, { assert, equal, onPage, decodePng });

// ---- runner --------------------------------------------------------------------------

async function main() {
	for (const dir of [BUILD, HARNESS]) if (!existsSync(dir)) throw new Error(`${dir} is missing: build first`);
	const server = await startAppServer([loadAssets(BUILD), loadAssets(HARNESS, '__harness/')]);
	// The network's services (all but the report collector) are played by one loopback stand-in.
	const backend = await startStandInServer();
	const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
	const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
	const only = process.argv[2];
	let passed = 0;
	const failed = [];
	const started = Date.now();
	for (const t of tests) {
		if (only && !t.name.includes(only)) continue;
		const context = await browser.newContext({ viewport: { width: 960, height: 680 } });
		backend.reset();
		await context.route(/^https:\/\/(api|sso|auth|deploy|activity)\.quelvo\.example\//, async (route) => {
			const u = new URL(route.request().url());
			if (backend.closedPort) return route.abort('connectionrefused');
			// A poll may still be in flight when the test closes its context.
			try {
				const res = await route.fetch({ url: `${backend.url}${u.pathname}${u.search}` });
				await route.fulfill({ response: res });
			} catch {
				// the page is gone: nothing to answer
			}
		});
		const errors = [];
		const fixtures = {
			origin: server.url,
			context,
			backend,
			open: async (path, script, options = {}) => {
				const page = await context.newPage();
				page.on('pageerror', (e) => errors.push(String(e)));
				await page.addInitScript({ content: `(${installStandInBridge.toString()})(window, ${JSON.stringify(script)});` });
				if (options.init) await page.addInitScript({ content: options.init });
				// A touch screen: no hover, a coarse pointer, touch events.
				if (options.touch) await (await context.newCDPSession(page)).send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
				if (options.clock) await page.clock.install(options.clock === true ? undefined : options.clock);
				await page.goto(server.url + path);
				return page;
			},
			openHarness: async (options) => {
				const page = await context.newPage();
				page.on('pageerror', (e) => errors.push(String(e)));
				await page.addInitScript({ content: `(${installStandInBridge.toString()})(window, {});` });
				if (options.clock) await page.clock.install();
				await page.goto(`${server.url}/__harness/index.html`);
				await page.waitForFunction(() => window.__harness !== undefined);
				// From here on, time moves only when a test says so.
				if (options.clock) await page.clock.pauseAt(Date.now() + 1000);
				return page;
			}
		};
		const t0 = Date.now();
		try {
			await t.fn(fixtures);
			if (errors.length) throw new Error(`uncaught page errors: ${errors.join(' | ')}`);
			passed++;
			console.log(`  ✓ ${t.name} (${Date.now() - t0} ms)`);
		} catch (err) {
			failed.push(t.name);
			console.log(`  ✗ ${t.name}\n      ${String(err?.stack ?? err).split('\n').slice(0, 6).join('\n      ')}`);
		} finally {
			await context.close();
		}
	}
	await browser.close();
	await server.close();
	await backend.close();
	console.log(`\n browser tests: ${passed} passed, ${failed.length} failed (${((Date.now() - started) / 1000).toFixed(1)} s)`);
	if (failed.length) process.exitCode = 1;
}

main().catch((err) => {
	console.error(err);
	process.exitCode = 1;
});
