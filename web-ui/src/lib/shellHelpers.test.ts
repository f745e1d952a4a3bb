import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cameBack, samePath } from './back';
import { beatPhase } from './computeBeat';
import { startPathFor } from './columnsView';
import { historyGuardDecision } from './globalBehaviours';
import { callerLocation } from './log';
import { closeOpenTip, hasOpenTip, openTip } from './oneTip';
import { isMissingCommand, rewriteOwnOrigin } from './reports';
import { normaliseBase, signInBase } from './settings';

describe('history guard', () => {
	it.each([
		['back from compute to onboarding while signed in', '/compute', '/onboarding', false, true, 'cancel'],
		['back from a task to welcome while signed in', '/tasks/a-1', '/welcome', false, true, 'cancel'],
		['back to pairing while signed in', '/settings', '/onboarding/pair', false, true, 'cancel'],
		['signed out', '/compute', '/onboarding', false, false, 'allow'],
		['between app pages', '/compute', '/nodes', false, true, 'allow'],
		['a page that only starts like a section', '/computer', '/onboarding', false, true, 'allow'],
		['a hold overlay is open', '/tasks', '/compute', true, true, 'close-hold']
	])('%s', (_name, from, to, hold, signedIn, expected) => {
		expect(historyGuardDecision(from, to, hold, signedIn)).toBe(expected);
	});
});

describe('back helper', () => {
	it('ignores trailing slashes', () => {
		expect(samePath('/tasks/', '/tasks')).toBe(true);
		expect(samePath('/', '/')).toBe(true);
		expect(samePath('/tasks', '/task')).toBe(false);
	});
	it('remembers its own back step for one second', () => {
		const back = vi.fn();
		vi.stubGlobal('history', { back });
		let now = 5000;
		expect(cameBack(() => now)).toBe(false);
		// goBack records the moment it stepped.
		return import('./back').then(({ goBack }) => {
			goBack(() => now);
			now += 999;
			expect(cameBack(() => now)).toBe(true);
			now += 1;
			expect(cameBack(() => now)).toBe(false);
			expect(back).toHaveBeenCalledTimes(1);
		});
	});
});

describe('one tip at a time', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	it('closes the first tip when a second opens, and an untouched tip after 7 s', () => {
		const first = vi.fn();
		const second = vi.fn();
		openTip(first);
		openTip(second);
		expect(first).toHaveBeenCalledTimes(1);
		expect(second).not.toHaveBeenCalled();
		vi.advanceTimersByTime(6999);
		expect(second).not.toHaveBeenCalled();
		vi.advanceTimersByTime(1);
		expect(second).toHaveBeenCalledTimes(1);
		expect(hasOpenTip()).toBe(false);
		vi.advanceTimersByTime(10000);
		expect(first).toHaveBeenCalledTimes(1);
	});

	it('lets a tip close itself once', () => {
		const close = vi.fn();
		const done = openTip(close);
		done();
		done();
		closeOpenTip();
		expect(close).toHaveBeenCalledTimes(1);
	});
});

describe('small shared values', () => {
	it('columns start at compute only when the window is wide', () => {
		expect(startPathFor(true)).toBe('/compute');
		expect(startPathFor(false)).toBe('/tasks');
	});
	it('beats on wall-clock multiples of 5.5 s', () => {
		expect(beatPhase(11000)).toBe(0);
		expect(beatPhase(11001)).toBe(5499);
		expect(beatPhase(16499)).toBe(1);
	});
	it('normalises base addresses', () => {
		expect(normaliseBase('  https://a.example/// ', 'f')).toBe('https://a.example');
		expect(normaliseBase('   ', 'f')).toBe('f');
		expect(normaliseBase(42, 'f')).toBe('f');
		expect(signInBase('https://sso.example//')).toBe('https://sso.example/');
	});
});

describe('log location', () => {
	it.each([
		['a named frame', 'Error\n    at forward (log.ts:1:1)\n    at warn (log.ts:2:2)\n    at boot (app.js:10:5)', 'boot@app.js:10:5'],
		['an anonymous frame', 'Error\n    at forward (log.ts:1:1)\n    at warn (log.ts:2:2)\n    at http://x/app.js:3:4', '<anonymous>@http://x/app.js:3:4'],
		['a WebKit stack', 'forward@log.ts:1:1\nwarn@log.ts:2:2\n@app://x/a.js:7:8', '<anonymous>@app://x/a.js:7:8']
	])('%s', (_name, stack, expected) => {
		expect(callerLocation(stack, 2)).toBe(expected);
	});
});

describe('report transport helpers', () => {
	it.each([
		[new TypeError('x is not a function'), true],
		['Command telemetry_envelope_send not found', true],
		['plugin command Not Allowed by the grant', true],
		['unknown command', true],
		['network down', false],
		['notfound', false]
	])('%s → missing command %s', (err, expected) => {
		expect(isMissingCommand(err)).toBe(expected);
	});
	it('names the own origin app://', () => {
		expect(rewriteOwnOrigin('http://127.0.0.1:5000/compute?x', 'http://127.0.0.1:5000')).toBe('app://compute?x');
		expect(rewriteOwnOrigin('https://other.example/a', 'http://127.0.0.1:5000')).toBe('https://other.example/a');
	});
});

describe('platform and browser links', async () => {
	const { installStandInBridge } = await import('../../tests/support/standInBridge.js');
	const { isDesktop } = await import('./isDesktop');
	const { openWebApp } = await import('./openWebApp');
	const { BUILT_IN } = await import('./settings');

	it.each([
		['linux', true],
		['windows', true],
		['macos', true],
		['android', false],
		['ios', false]
	])('%s is desktop: %s', async (platform, expected) => {
		installStandInBridge(globalThis, { platform });
		expect(await isDesktop()).toBe(expected);
	});

	it('assumes a phone when the platform cannot be read', async () => {
		installStandInBridge(globalThis, { answers: { 'plugin:os|platform': { error: 'denied' } } });
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		expect(await isDesktop()).toBe(false);
		expect(warn).toHaveBeenCalledWith('[platform] could not determine platform; assuming mobile:', 'denied');
	});

	it.each([
		['', `${BUILT_IN.webApp}`],
		['desktop-pair', `${BUILT_IN.webApp}/desktop-pair`],
		['/desktop-pair', `${BUILT_IN.webApp}/desktop-pair`],
		['https://elsewhere.example/x', 'https://elsewhere.example/x']
	])('opens %j as %s', async (path, url) => {
		const bridge = installStandInBridge(globalThis, {});
		await openWebApp(path);
		expect(bridge.calls.find((c) => c.name === 'plugin:opener|open_url')?.args).toEqual({ url });
	});

	it('logs a failed open and does not throw', async () => {
		installStandInBridge(globalThis, { answers: { 'plugin:opener|open_url': { error: 'scope' } } });
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		await openWebApp('x');
		expect(warn).toHaveBeenCalledWith('openWebApp failed:', 'scope');
	});
});
