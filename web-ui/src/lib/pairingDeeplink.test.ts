import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installStandInBridge } from '../../tests/support/standInBridge.js';
import { createDeepLinkHandler } from './deepLinks';
import { decidePairingDeeplink } from './pairingDeeplink';
import { markCodeConsumed, pendingPairingCode, wasCodeConsumed } from './pairingHandoff';

vi.mock('./log', () => ({ warn: vi.fn(), info: vi.fn(), error: vi.fn() }));

describe('decidePairingDeeplink', () => {
	const facts = { authed: false, deliveredBefore: false, codeSpent: (c: string) => c === 'SPENT' };
	it.each([
		['a pair link', 'quelvo://pair?code=AB12', facts, { action: 'pair', code: 'AB12' }],
		['signed in', 'quelvo://pair?code=AB12', { ...facts, authed: true }, { action: 'repair', code: 'AB12' }],
		['delivered before', 'quelvo://pair?code=AB12', { ...facts, deliveredBefore: true }, { action: 'ignore', reason: 'duplicate-delivery' }],
		['not an address', 'not a url', facts, { action: 'ignore', reason: 'unparseable' }],
		['another host', 'quelvo://settings?code=AB12', facts, { action: 'ignore', reason: 'not-a-pair-url' }],
		['another scheme', 'https://pair/?code=AB12', facts, { action: 'ignore', reason: 'not-a-pair-url' }],
		['no code', 'quelvo://pair', facts, { action: 'ignore', reason: 'no-code' }],
		['spent code', 'quelvo://pair?code=SPENT', facts, { action: 'ignore', reason: 'code-already-spent' }]
	])('%s', (_name, link, f, expected) => {
		expect(decidePairingDeeplink(link, f)).toEqual(expected);
	});
});

describe('spent codes', () => {
	beforeEach(() => localStorage.clear());
	it('keeps the last 20 distinct codes', () => {
		for (let i = 0; i < 25; i++) markCodeConsumed(`c${i}`);
		markCodeConsumed('c24');
		expect(wasCodeConsumed('c4')).toBe(false);
		expect(wasCodeConsumed('c5')).toBe(true);
		expect(JSON.parse(localStorage.getItem('quelvo.pairing.consumedCodes')!)).toHaveLength(20);
	});
	it('counts an unreadable entry as empty', () => {
		localStorage.setItem('quelvo.pairing.consumedCodes', '{oops');
		expect(wasCodeConsumed('x')).toBe(false);
		markCodeConsumed('x');
		expect(wasCodeConsumed('x')).toBe(true);
	});
});

describe('deep-link handler', () => {
	beforeEach(() => {
		localStorage.clear();
		pendingPairingCode.set(null);
		vi.spyOn(console, 'info').mockImplementation(() => {});
	});

	it('acts on the same link once, whether it came at start-up or by event', async () => {
		installStandInBridge(globalThis, { store: {} });
		const navigate = vi.fn(() => Promise.resolve());
		const handle = createDeepLinkHandler(navigate);
		await handle(['quelvo://pair?code=ZX9']);
		await handle(['quelvo://pair?code=ZX9']);
		expect(navigate).toHaveBeenCalledTimes(1);
		expect(navigate).toHaveBeenCalledWith('/onboarding/pair');
		expect(get(pendingPairingCode)).toBe('ZX9');
		expect(console.info).toHaveBeenCalledWith('[deeplink] ignored: duplicate-delivery');
	});

	it('sends a signed-in device to the re-pair dialog with the code encoded', async () => {
		installStandInBridge(globalThis, { store: { 'compute.accessToken': 'a' } });
		const navigate = vi.fn(() => Promise.resolve());
		await createDeepLinkHandler(navigate)(['quelvo://other', 'quelvo://pair?code=a%26b', 'quelvo://pair?code=later']);
		expect(navigate).toHaveBeenCalledTimes(1);
		expect(navigate).toHaveBeenCalledWith('/compute?repair=a%26b');
	});

	it('ignores a spent code', async () => {
		installStandInBridge(globalThis, { store: {} });
		markCodeConsumed('USED');
		const navigate = vi.fn(() => Promise.resolve());
		await createDeepLinkHandler(navigate)(['quelvo://pair?code=USED']);
		expect(navigate).not.toHaveBeenCalled();
		expect(console.info).toHaveBeenCalledWith('[deeplink] ignored: code-already-spent');
	});
});
