// Browser tests of the signed-out and signed-in roads: welcome, node setup,
// pairing, the bootstrap behind the start screen, the app frame. The shell
// is the stand-in bridge; the services are the loopback stand-in server.

const jwt = (claims) => `eyJhbGciOiJub25lIn0.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.c2ln`;
export const BEARER = jwt({ worker_id: 'w-1', sub: 'acct-1' });
const KEY = 'MCowBQYDK2VwAyEA' + 'A'.repeat(28);

/** What the application answers while the boot runs; a test replaces single entries. */
export function shellAnswers(over = {}) {
	const ok = (result = null) => ({ result });
	return {
		device_get_identity: ok({ deviceId: 'd-1', pubkeyB64: KEY }),
		auth_set_token: ok(),
		auth_clear_token: ok(),
		auth_refresh_set_tokens: ok(),
		auth_refresh_clear: ok(),
		secrets_get: ok(null),
		secrets_set: ok(),
		secrets_delete: ok(),
		device_profile_collect: ok({ hardware: { gpu_name: 'RTX 4090', ram_gb: 32, cores: 16 }, platformV1: { os: 'linux' } }),
		device_profile_signed: ok({ body: '{"signed":true}', signError: null }),
		bundle_session_set: ok(),
		bundle_session_clear: ok(),
		bundle_session_tombstone_worker: ok(),
		bundle_session_untombstone_worker: ok(),
		asset_set_backend_url: ok(),
		asset_wipe_session_bundles: ok([]),
		asset_list_installed: ok([{ bundle_id: 'main', kind: 'node_script' }]),
		device_register_with_backend: ok({ deviceId: 'd-1', existing: true }),
		pairing_clear_removed: ok(),
		pairing_mark_removed: ok(),
		pool_worker_clear: ok(),
		compute_user_stop: ok(),
		compute_user_intent: ok(false),
		compute_state_get: ok({ supported: false, blockers: { consentRevoked: false } }),
		models_overview: ok({ manifest_present: true, status: { running: false }, plan: { bytes_to_download: 0 } }),
		cuda_payload_ensure: ok(),
		tasks_status: ok({ pushPlatform: null }),
		'plugin:notification|is_permission_granted': ok(true),
		...over
	};
}

/** The services as a good day has them. */
export function scriptBackend(backend, over = {}) {
	const scripts = {
		'/labeler/pair': [
			{ body: { accessToken: BEARER, refreshToken: 'r-1', expiresIn: 3600, device: { id: 'd-1' }, merchant: { walletAddress: 'acct-1' }, workerBinding: 'adopted' } }
		],
		'/labeler/token': [{ body: { accessToken: BEARER, refreshToken: 'r-2', expiresIn: 3600 } }],
		'/token/generate': [{ body: { token: 'entity-1', refresh_token: 'entity-r1' } }],
		'/token/refresh': [{ body: { token: 'entity-2', refresh_token: 'entity-r2' } }],
		'/api/device/workerSignIn': [{ body: { worker_id: 'w-1' } }],
		'/api/device/getAllWorkers': [{ body: [{ worker_id: 'w-1' }] }],
		'/api/device/profile': [{ body: {} }],
		'/api/device/deviceSpecs': [{ body: {} }],
		...over
	};
	for (const [path, answers] of Object.entries(scripts)) backend.script(path, answers);
}

export const SIGNED_IN = { 'compute.accessToken': BEARER, 'compute.refreshToken': 'r-1', 'compute.userKey': 'acct-1', 'compute.welcomeSeen': true };

export function registerFlows(test, { assert, equal, onPage, decodePng }) {
	const storeOf = (page) => page.evaluate(() => Object.fromEntries(window.__standIn.store));
	const names = (page) => page.evaluate(() => window.__standIn.names());
	const logged = (page, text) => page.waitForEvent('console', { predicate: (m) => m.text().includes(text), timeout: 30_000 });

	/** A screenshot that is not blank and is drawn in the app's dark styling. */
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

	test('a first start: welcome, node setup, the pair page, a pairing link, the boot and the released compute frame', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/', { answers: shellAnswers() });
		await onPage(page, 'Welcome');
		await page.getByRole('heading', { name: 'Quelvo 2.0' }).waitFor();
		await page.getByText('Put your device to work for decentralized AI.').waitFor();
		equal(await page.title(), 'Welcome - Quelvo Desktop 2.0', 'title');
		await looksLikeTheApp(page, '/welcome');
		await page.getByRole('button', { name: 'Get started' }).click();
		// On the desktop node setup forwards to the pair page by itself, in place.
		await page.waitForURL('**/onboarding/pair');
		equal((await storeOf(page))['compute.welcomeSeen'], true, 'welcomeSeen stored');
		await page.getByRole('button', { name: 'Pair this device in your browser' }).click();
		await page.getByText('Waiting for your browser…').waitFor();
		await looksLikeTheApp(page, '/onboarding/pair');
		const opened = await page.evaluate(() => window.__standIn.calls.filter((c) => c.name === 'plugin:opener|open_url').map((c) => c.args.url));
		equal(opened.at(-1), 'https://app.quelvo.example/desktop-pair', 'the opener got the pairing page');

		const shape = logged(page, '[deeplink] code shape: len=8 alpha=true digit=true other=false submits=true');
		await page.evaluate(() => window.__standIn.emit('deep-link://new-url', ['quelvo://pair?code=ab12-cd34']));
		await shape;
		await page.waitForURL('**/compute');
		await page.getByText('Establishing your session…').or(page.getByText('Starting your environment…')).first().waitFor({ state: 'attached' });
		await looksLikeTheApp(page, 'the start screen');
		await released(page);
		await page.getByRole('button', { name: 'Log out' }).waitFor();
		await looksLikeTheApp(page, '/compute');

		const pair = backend.hitsOf('/labeler/pair');
		equal(pair.length, 1, 'one pairing request');
		equal(pair[0].body.pairingCode, 'AB12-CD34', 'pairing code');
		equal(pair[0].body.device_pubkey_b64, KEY, 'device key');
		equal(pair[0].body.clientId, 'quelvo-mobile', 'client id');
		const store = await storeOf(page);
		equal(store['compute.userKey'], 'acct-1', 'account stored');
		equal(store['compute.refreshToken'], 'r-1', 'refresh token stored');
		equal(store['compute.workerId-acct-1'], 'w-1', 'worker id stored');
		equal('compute.expiresAt' in store, false, 'no expiry stored after pairing');
		equal(backend.hitsOf('/api/device/workerSignIn').length, 1, 'one worker sign-in');
		const sent = await names(page);
		for (const n of ['auth_refresh_set_tokens', 'asset_set_backend_url', 'device_register_with_backend', 'pairing_clear_removed', 'bundle_session_untombstone_worker']) {
			assert(sent.includes(n), `${n} was not sent`);
		}
		assert(await page.evaluate(() => localStorage.getItem('quelvo.pairing.consumedCodes')?.includes('AB12-CD34')), 'the code was not marked spent');
	});

	const refusals = [
		['WORKER_ALREADY_BOUND', { status: 409, body: { code: 'WORKER_ALREADY_BOUND', message: 'bound' } }, 'This pairing link belongs to a node on another computer. Pair again from the web app to set up this one.', 'Pair again'],
		['WORKER_WALLET_MISMATCH', { status: 403, body: { code: 'WORKER_WALLET_MISMATCH' } }, 'This pairing link is for a different account. Sign in to the right account in the web app and pair again.', 'Pair again'],
		['DEVICE_PUBKEY_REQUIRED', { status: 400, body: { code: 'DEVICE_PUBKEY_REQUIRED' } }, "This computer couldn't use its secure key. If your system asks to unlock your keyring, allow it, then try again.", 'Try again'],
		['no worker binding', { body: { accessToken: BEARER, refreshToken: 'r', merchant: { walletAddress: 'acct-1' } } }, 'Something went wrong on our side. Pair again from the web app in a few minutes.', 'Pair again']
	];
	for (const [name, answer, text, action] of refusals) {
		test(`a pairing refused (${name}) shows its words and stores nothing`, async ({ open, backend }) => {
			scriptBackend(backend, { '/labeler/pair': [answer] });
			const page = await open('/onboarding/pair?code=AB12-CD34', { answers: shellAnswers() });
			await page.getByRole('heading', { name: "Couldn't pair this computer" }).waitFor();
			await page.getByText(text).waitFor();
			await page.getByRole('button', { name: action }).waitFor();
			if (name === 'WORKER_ALREADY_BOUND') await looksLikeTheApp(page, 'the refusal');
			const store = await storeOf(page);
			equal(Object.keys(store).filter((k) => k.startsWith('compute.')).length, 0, 'nothing stored');
			await page.getByRole('button', { name: 'Back' }).click();
			await page.getByRole('button', { name: 'Pair this device in your browser' }).waitFor();
		});
	}

	const transients = [
		['401', { status: 401, body: { error: 'invalid_grant' } }, 'Invalid or expired code'],
		['400 with a message', { status: 400, body: { message: 'Code has the wrong shape' } }, 'Code has the wrong shape'],
		['400 without one', { status: 400, body: {} }, 'Code format invalid'],
		['a closed port', null, "Couldn't reach sso.quelvo.example"]
	];
	for (const [name, answer, text] of transients) {
		test(`a transient pairing error (${name}) shows "${text}"`, async ({ open, backend }) => {
			if (answer) scriptBackend(backend, { '/labeler/pair': [answer] });
			else backend.closedPort = true;
			try {
				const page = await open('/onboarding/pair', { answers: shellAnswers() });
				await page.getByRole('button', { name: 'Pair this device in your browser' }).click();
				const line = logged(page, `[pair] transient error: ${text}`);
				await page.evaluate(() => window.__standIn.emit('deep-link://new-url', ['quelvo://pair?code=QQ12-RR34']));
				await line;
				await page.getByText(text).waitFor();
			} finally {
				backend.closedPort = false;
			}
		});
	}

	test('the device limit at pairing shows its toast as text and clears the code', async ({ open, backend }) => {
		scriptBackend(backend, { '/labeler/pair': [{ status: 409, body: {} }] });
		const page = await open('/onboarding/pair?code=AB12-CD34', { answers: shellAnswers() });
		await page.getByText('Device limit reached: this account has 32 devices. Remove one on app.quelvo.example to add another.').waitFor();
		const form = page.locator('[data-code-first]');
		await form.waitFor();
		equal(await form.getAttribute('data-code-first'), '', 'first half cleared');
		equal(await form.getAttribute('data-code-second'), '', 'second half cleared');
	});

	test('an unreadable device key blocks pairing and sends nothing', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/onboarding/pair?code=AB12-CD34', { answers: shellAnswers({ device_get_identity: { error: 'keyring locked' } }) });
		await page.getByText("This computer couldn't use its secure key. If your system asks to unlock your keyring, allow it, then try again.").waitFor();
		equal(backend.hitsOf('/labeler/pair').length, 0, 'nothing sent');
		equal((await names(page)).filter((n) => n === 'device_get_identity').length, 4, 'four tries');
	});

	test('a spent code is ignored after a reload, whatever its spelling', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/onboarding/pair', { answers: shellAnswers() });
		await page.evaluate(() => localStorage.setItem('quelvo.pairing.consumedCodes', JSON.stringify(['AB12-CD34'])));
		await page.reload();
		await page.waitForFunction(() => window.__standIn.listening('deep-link://new-url') > 0);
		const ignored = logged(page, '[deeplink] ignored: code-already-spent');
		await page.evaluate(() => window.__standIn.emit('deep-link://new-url', ['quelvo://pair?code=ab12cd34']));
		await ignored;
		equal(backend.hitsOf('/labeler/pair').length, 0, 'no pairing request');
	});

	test('a restart with only a refresh token renews the bearer before registering', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/', { store: { 'compute.refreshToken': 'r-1', 'compute.userKey': 'acct-1' }, answers: shellAnswers() });
		await released(page);
		const order = backend.hits.map((h) => h.path).filter((p) => p === '/labeler/token' || p === '/api/device/workerSignIn');
		equal(order[0], '/labeler/token', 'renewed first');
		const sent = await names(page);
		assert(sent.indexOf('device_register_with_backend') > -1, 'registered');
		equal((await storeOf(page))['compute.accessToken'], BEARER, 'renewed bearer stored');
	});

	test('a thrown bootstrap shows the panel, counts down and reloads with the count stored', async ({ open, backend }) => {
		scriptBackend(backend, { '/api/device/workerSignIn': [{ status: 500, body: { message: 'db down' } }] });
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() }, { clock: true });
		await page.getByRole('heading', { name: "Couldn't sign in this device." }).waitFor();
		await page.getByText(/^Startup did not finish: SignInError \| db down \| status=500/).waitFor();
		await page.getByText('Retrying in 15 s. Attempt 1 of 3.').waitFor();
		await looksLikeTheApp(page, 'the failure panel');
		await page.clock.runFor(14_000);
		await page.getByText('Retrying in 1 s. Attempt 1 of 3.').waitFor();
		const reload = page.waitForEvent('load');
		await page.clock.runFor(1_000);
		await reload;
		equal(await page.evaluate(() => sessionStorage.getItem('boot.autoRetryAttempt')), '1', 'stored count');
		await page.getByText('Retrying in 15 s. Attempt 2 of 3.').waitFor();
	});

	test('after three automatic retries the panel waits for the button', async ({ open, backend }) => {
		scriptBackend(backend, { '/api/device/workerSignIn': [{ status: 500, body: {} }] });
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() }, { clock: true });
		await page.evaluate(() => sessionStorage.setItem('boot.autoRetryAttempt', '3'));
		await page.reload();
		await page.getByRole('heading', { name: "Couldn't sign in this device." }).waitFor();
		await page.clock.runFor(20_000);
		equal(await page.getByText(/Retrying in/).count(), 0, 'no countdown');
		const reload = page.waitForEvent('load');
		await page.getByRole('button', { name: 'Try again' }).click();
		await reload;
		equal(await page.evaluate(() => sessionStorage.getItem('boot.autoRetryAttempt')), null, 'count reset');
	});

	test('a baseline time-out retries in place and asks for the GPU payload once it arrives', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers({ asset_list_installed: { result: [] } }) }, { clock: true });
		await page.waitForFunction(() => window.__standIn.listening('bundle-installed') > 0);
		await page.clock.runFor(60_000);
		await page.getByRole('heading', { name: "Couldn't start your environment." }).waitFor();
		await page.getByRole('button', { name: 'Try again' }).click();
		await page.waitForFunction(() => window.__standIn.names().filter((n) => n === 'asset_list_installed').length >= 2);
		await page.waitForFunction(() => window.__standIn.listening('bundle-installed') > 0);
		await page.evaluate(() => window.__standIn.emit('bundle-installed', { bundle_id: 'main', version: '1', kind: 'NodeScript' }));
		await page.waitForFunction(() => window.__standIn.names().includes('cuda_payload_ensure'));
		await page.clock.runFor(7_000);
		await released(page);
	});

	test('the device-limit screen, and its Log out', async ({ open, backend }) => {
		scriptBackend(backend, { '/api/device/workerSignIn': [{ status: 403, body: { message: 'Too many workers' } }] });
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() });
		await page.getByRole('heading', { name: 'Maximum devices reached' }).waitFor();
		await page.getByText('Your public_key: acct-1').waitFor();
		await looksLikeTheApp(page, 'the device-limit screen');
		await page.getByRole('button', { name: 'Log out' }).click();
		await page.waitForURL('**/onboarding**');
		equal(Object.keys(await storeOf(page)).filter((k) => k.startsWith('compute.') && k !== 'compute.welcomeSeen').length, 0, 'signed out');
	});

	test("the device-limit screen's Log out on a full disk says it could not finish and keeps the session", async ({ open, backend }) => {
		scriptBackend(backend, { '/api/device/workerSignIn': [{ status: 403, body: { message: 'Too many workers' } }] });
		const full = { error: 'The disk is full: the setting was not saved.' };
		const page = await open('/compute', {
			store: SIGNED_IN,
			answers: shellAnswers({ 'plugin:store|set_many': full, 'plugin:store|delete': full })
		});
		await page.getByRole('heading', { name: 'Maximum devices reached' }).waitFor();
		await page.getByRole('button', { name: 'Log out' }).click();
		await page.waitForURL('**/onboarding**');
		await page.getByText('The log-out could not finish: The disk is full: the setting was not saved.').waitFor();
		equal((await storeOf(page))['compute.refreshToken'], 'r-1', 'the saved session is whole');
	});

	test('a removal on a full disk says the log-out could not finish and keeps the session', async ({ open, backend }) => {
		scriptBackend(backend, { '/api/device/workerSignIn': [{ status: 409, body: { error: 'WORKER_DELETED', message: 'removed by owner' } }] });
		const full = { error: 'The disk is full: the setting was not saved.' };
		const page = await open('/compute', {
			store: SIGNED_IN,
			answers: shellAnswers({ 'plugin:store|set_many': full, 'plugin:store|delete': full })
		});
		await page.waitForURL('**/onboarding');
		await page.getByText('This device was removed from the account. Pair it again to continue.').waitFor();
		await page.getByText('The log-out could not finish: The disk is full: the setting was not saved.').waitFor();
		equal((await storeOf(page))['compute.refreshToken'], 'r-1', 'the saved session is whole');
	});

	test('a removal at sign-in ends on node setup with the notice', async ({ open, backend }) => {
		scriptBackend(backend, { '/api/device/workerSignIn': [{ status: 409, body: { error: 'WORKER_DELETED', message: 'removed by owner' } }] });
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() });
		await page.waitForURL('**/onboarding');
		await page.getByText('This device was removed from the account. Pair it again to continue.').waitFor();
		await looksLikeTheApp(page, '/onboarding with the notice');
		const store = await storeOf(page);
		equal(Object.keys(store).filter((k) => k.startsWith('compute.')).length, 0, 'no compute. key left');
		const sent = await names(page);
		for (const n of ['bundle_session_tombstone_worker', 'pairing_mark_removed', 'compute_user_stop', 'pool_worker_clear']) assert(sent.includes(n), `${n} not sent`);
		equal(new URL(page.url()).pathname, '/onboarding', 'stays on node setup');
	});

	test('a removal found after a remote stop ends on node setup with the notice', async ({ open, backend }) => {
		scriptBackend(backend, { '/api/device/getAllWorkers': [{ body: [{ worker_id: 'w-other' }] }] });
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() });
		await released(page);
		await page.evaluate(() => window.__standIn.emit('compute_stopped_remotely', {}));
		await page.waitForURL('**/onboarding');
		await page.getByText('This device was removed from the account. Pair it again to continue.').waitFor();
	});

	test('a pairing link while signed in opens the re-pair dialog once and re-pairs', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() });
		await released(page);
		await page.evaluate(() => window.__standIn.emit('deep-link://new-url', ['quelvo://pair?code=abcd1234']));
		const dialog = page.getByRole('dialog', { name: 'Re-pair this device?' });
		await dialog.waitFor();
		await page.waitForFunction(() => !location.search.includes('repair'));
		await looksLikeTheApp(page, 'the re-pair dialog');
		const reload = page.waitForEvent('load');
		await page.getByRole('button', { name: 'Re-pair' }).click();
		await reload;
		equal(backend.hitsOf('/labeler/pair')[0].body.pairingCode, 'ABCD-1234', 'the new code');
		await released(page);
	});

	test('Log out asks first and ends on /welcome', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() });
		await released(page);
		await page.getByRole('button', { name: 'Log out' }).click();
		await page.getByRole('dialog', { name: 'Log out?' }).waitFor();
		await page.getByRole('button', { name: 'Stay signed in' }).waitFor();
		await page.getByRole('dialog', { name: 'Log out?' }).getByRole('button', { name: 'Log out' }).click();
		await page.waitForURL('**/welcome');
		equal((await storeOf(page))['compute.accessToken'], undefined, 'signed out');
	});

	test('a Log out on a full disk says it could not finish and what is left', async ({ open, backend }) => {
		scriptBackend(backend);
		const full = { error: 'The disk is full: the setting was not saved.' };
		const page = await open('/compute', {
			store: SIGNED_IN,
			answers: shellAnswers({ 'plugin:store|set_many': full, 'plugin:store|delete': full })
		});
		await released(page);
		await page.getByRole('button', { name: 'Log out' }).click();
		await page.getByRole('dialog', { name: 'Log out?' }).getByRole('button', { name: 'Log out' }).click();
		await page.waitForURL('**/welcome');
		await page.getByText('The log-out could not finish: The disk is full: the setting was not saved.').waitFor();
		await page.getByText('Still saved on this device: compute.accessToken, compute.refreshToken, compute.userKey').waitFor();
		equal((await storeOf(page))['compute.refreshToken'], 'r-1', 'the saved session is whole');
	});

	test('the desktop tab bar has Run node and Tasks; Tasks is coming soon', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() });
		await released(page);
		const bar = page.locator('#bottom-navigation');
		equal(await bar.getAttribute('aria-label'), 'Main', 'bar name');
		const tabs = await bar.getByRole('tab').allTextContents();
		equal(JSON.stringify(tabs.map((t) => t.trim())), JSON.stringify(['Run node', 'Tasks']), 'tabs');
		// Marked disabled for assistive technology, yet pressable: it explains itself.
		await bar.getByRole('tab', { name: 'Tasks' }).click({ force: true });
		await page.getByText('Coming soon').waitFor();
		equal(new URL(page.url()).pathname, '/compute', 'stayed');
	});

	test('the Enable Tasks prompt from the guard: not now, then agree opens the tasks page', async ({ open, backend }) => {
		scriptBackend(backend);
		const page = await open('/compute', { store: SIGNED_IN, answers: shellAnswers() });
		await released(page);
		const goTasks = () =>
			page.evaluate(() => {
				const a = document.createElement('a');
				a.href = '/tasks';
				a.textContent = 'to tasks';
				document.querySelector('main').append(a);
				a.click();
				a.remove();
			});
		await goTasks();
		const prompt = page.getByRole('dialog', { name: 'Enable Tasks' });
		await prompt.waitFor();
		await page.getByRole('link', { name: 'Terms of Use' }).waitFor();
		await page.getByRole('link', { name: 'Privacy Policy' }).waitFor();
		await looksLikeTheApp(page, 'the Enable Tasks prompt');
		await page.getByRole('button', { name: 'Not Now' }).click();
		await prompt.waitFor({ state: 'detached' });
		equal('tasks.consent' in (await storeOf(page)), false, 'nothing written');
		await goTasks();
		await page.getByRole('button', { name: 'Agree & Enable' }).click();
		await page.waitForURL('**/tasks');
		await onPage(page, 'Tasks');
		const consent = (await storeOf(page))['tasks.consent'];
		equal(consent['acct-1'].state, 'enabled', 'agreement stored');
		equal(consent['acct-1'].version, 1, 'version');
	});
}
