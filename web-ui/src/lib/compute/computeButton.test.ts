import { describe, expect, it } from 'vitest';
import { buttonWords, startRefusalFor, statusNote } from './computeButton';
import { uptimeWords } from './deviceEpochs';

const facts = (f: Partial<Parameters<typeof buttonWords>[0]> = {}) => ({
	action: null,
	longBusy: false,
	unknown: false,
	yielding: false,
	elsewhere: false,
	on: false,
	running: false,
	...f
});

describe('the button', () => {
	it.each([
		[facts(), 'Start node', 'Start node'],
		[facts({ on: true, running: true }), 'Stop node', 'Stop node'],
		[facts({ action: 'stop', on: false, running: true }), null, 'Stop node'],
		[facts({ longBusy: true }), null, 'Start node'],
		[facts({ unknown: true }), null, 'Start node'],
		[facts({ yielding: true, running: true, on: true }), 'Handing over…', 'Handing over…'],
		[facts({ elsewhere: true }), 'Take over', 'Take over'],
		[facts({ running: true, on: false }), 'Start node', 'Stop node']
	])('%j: label %j, name %j', (f, label, name) => {
		expect(buttonWords(f as never)).toEqual({ label, name });
	});

	it.each([
		['you\'re on battery', true, false, false, "Paused: you're on battery"],
		[null, true, true, false, 'Running in your browser. Resumes here when it stops.'],
		[null, false, false, true, 'Running in your browser, not on this computer'],
		[null, false, false, false, null]
	])('note for %j paused=%s yielded=%s elsewhere=%s', (text, paused, yielded, elsewhere, note) => {
		expect(statusNote(text, paused, yielded, elsewhere)).toBe(note);
	});
});

describe('refused Starts', () => {
	it.each([
		['compute_user_start: bundle entry not found at /b/scripts/x/content', { kind: 'none' }],
		['compute_user_start: refused — this device was removed from the account', { kind: 'tip', text: 'Pair this device again.' }],
		['compute_user_start: envelope expired', { kind: 'words', text: 'Your node package is being refreshed: this takes a few seconds after the app starts. Try again in a moment.' }],
		['verify_signed_envelope rejected: Envelope Rejected (bad sig)', { kind: 'words', text: 'Your node package is being refreshed: this takes a few seconds after the app starts. Try again in a moment.' }],
		['compute_user_start: No compute bundle installed', { kind: 'words', text: 'Your node package has not arrived yet. It downloads automatically, so try again shortly.' }],
		['asset-sync not initialised', { kind: 'words', text: 'The app is still connecting. Give it a few seconds and try again.' }],
		['COMPUTE_USER_START:   ', { kind: 'words', text: 'Could not start your node. Please try again.' }],
		['compute_user_start: pairing removed <b>x</b>', { kind: 'words', text: 'Could not start your node: pairing removed <b>x</b>' }]
	])('%s', (message, shown) => {
		expect(startRefusalFor(message)).toEqual(shown);
	});
});

describe('the uptime ring', () => {
	it.each([
		['2025-12-09T12:00:00Z', 0, 'N/A', '10th Dec', false],
		['2025-12-01T12:00:00Z', 0, 'N/A', '3rd Dec', false],
		['2025-12-17T17:59:00Z', 40, '97%', '0d 0h', false],
		['2025-12-17T18:00:00Z', 0, '100%', '7d 0h', false],
		['2025-12-17T17:00:00Z', 33, '80%', '0d 1h', false],
		['2025-12-20T17:00:00Z', 0, '59%', '4d 1h', true],
		['2025-12-20T17:00:00Z', null, '–', '4d 1h', false]
	])('at %s with %s slots up: %s, sub-line %s, low %s', (now, count, figure, sub, low) => {
		const w = uptimeWords(count, new Date(now));
		expect([w.figure, w.subLine, w.low]).toEqual([figure, sub, low]);
	});
});
