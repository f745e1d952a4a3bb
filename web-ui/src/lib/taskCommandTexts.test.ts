import { beforeEach, describe, expect, it } from 'vitest';
import list from '../../tests/support/taskCommandTexts.json';
import { installStandInBridge, type StandIn } from '../../tests/support/standInBridge.js';
import { installTasksModel } from '../../tests/support/tasksModel.js';

// The stand-in's answers are the application's: the native command tests check
// theirs against the same list.
const AID = '3f2c9a1e-0b4d-4c8e-9f00-1234567890ab';
const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
const headers = { headers: { 'X-Assignment-Id': AID } };

let bridge: StandIn;
const call = (name: string, args?: unknown, options?: unknown) =>
	Promise.resolve()
		.then(() => (bridge.answers[name] as (a: unknown, o: unknown) => unknown)(args, options))
		.then(
			(v) => ({ ok: v }),
			(e) => e
		);
const chunk = (uploadId: string, index: number, bytes: Uint8Array, last = false) =>
	call('tasks_draft_add_chunk', { assignmentId: AID, uploadId, index, last, bytes });

beforeEach(() => {
	bridge = installStandInBridge(globalThis, {});
	installTasksModel(globalThis, {});
});

describe('the stand-in answers as the application does', () => {
	it('gives every listed text in its situation', async () => {
		const added = (await call('tasks_draft_add', png, headers)) as { ok: { sha256: string } };
		expect(added.ok.sha256).toMatch(/^[0-9a-f]{64}$/);
		await chunk('u-2', 0, new Uint8Array([1]));
		const situations: Record<string, () => Promise<unknown>> = {
			rawAddAsJson: () => call('tasks_draft_add', { assignmentId: AID }, headers),
			fileTooLarge: () => call('tasks_draft_add', new Uint8Array(26214401), headers),
			chunkTooLarge: () => chunk('u-1', 0, new Uint8Array(1048577), true),
			noSuchUpload: () => chunk('u-3', 1, new Uint8Array([1])),
			chunkOutOfOrder: () => chunk('u-2', 2, new Uint8Array([1])),
			nativePick: () => call('tasks_draft_pick', { assignmentId: AID }),
			offsetPastEnd: () => call('tasks_draft_read_chunk', { assignmentId: AID, sha256: added.ok.sha256, offset: png.length + 1, length: 1 }),
			orderNotPermutation: () => call('tasks_draft_set_order', { assignmentId: AID, order: ['0'.repeat(64)] }),
			duplicateFile: () => call('tasks_draft_add', png, headers),
			unsupportedFileType: () => call('tasks_draft_add', new TextEncoder().encode('plain text'), headers),
			nothingShared: () => call('tasks_share_attach', { assignmentId: AID, ids: ['s'], fileTypes: null })
		};
		expect(Object.keys(list.texts).sort()).toEqual(Object.keys(situations).sort());
		for (const [name, want] of Object.entries(list.texts)) {
			expect({ name, got: await situations[name]() }).toEqual({ name, got: want });
		}
	});
});
