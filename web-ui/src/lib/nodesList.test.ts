import { describe, expect, it } from 'vitest';
import * as n from './nodesList';

const rec = (id: string, f: Record<string, unknown> = {}) => ({ worker_id: id, graphics_card: `GPU ${id}`, ...f });

describe('the device list', () => {
	it('builds entries, sorts by stake index with the unindexed last, and takes the staker before dropping', () => {
		const { entries, order, absent } = n.entriesOf(
			[rec('c'), rec('a', { stake_index: 1, graphics_card: '', gpu_name: 'NVIDIA GeForce RTX 4090' }), rec('b', { stake_index: 0, graphics_card: null }), rec('d', { stake_index: 1 })],
			'a'
		);
		expect(order).toEqual(['b', 'a', 'd', 'c']);
		expect(absent).toBe(false);
		expect(entries[1]).toMatchObject({ workerId: 'a', graphicsCard: 'NVIDIA GeForce RTX 4090', isCurrentDevice: true, kind: 'desktop', stakeIndex: 1 });
		expect(entries[3].stakeIndex).toBe(Number.MAX_SAFE_INTEGER);
		expect(n.keepShown(entries).map((e) => e.workerId)).toEqual(['a', 'd', 'c']);
	});

	it.each([
		[[rec('x')], 'w-1', true],
		[[], 'w-1', false],
		[{ workers: [] }, 'w-1', false],
		[[rec('x')], null, false]
	])('%j with this device %s is absent: %s', (answer, me, absent) => {
		expect(n.entriesOf(answer, me).absent).toBe(absent);
	});

	it('merges details: their name, their last activity (which overrides the online flag) and their kind', () => {
		const e = n.entryOf(rec('a', { is_online: true, last_activity: 'old', graphics_card: 'Mali-G78' }), null);
		const name = (raw: string) => (raw === 'weird' ? 'Unknown GPU' : `short ${raw}`);
		const x = n.extrasOf(
			{ success: true, dbWorkerData: { device_specs: { graphicsInfo: { graphicsCard: 'NVIDIA X' }, userAgent: 'Mozilla (X11; Linux)' } }, activityData: { last_activity: 'new' } },
			name
		);
		expect(n.mergeExtras(e, x)).toMatchObject({ graphicsCard: 'short NVIDIA X', lastActivity: 'new', onlineFlag: false, kind: 'desktop' });
		const unknown = n.extrasOf({ success: true, dbWorkerData: { device_specs: { graphicsInfo: { graphicsCard: 'weird' } } } }, name);
		expect(n.mergeExtras(e, unknown)).toMatchObject({ graphicsCard: 'Mali-G78', onlineFlag: true, kind: 'phone' });
		expect(n.extrasOf({ success: false }, name)).toEqual({ graphicsCard: null, lastActivity: null, kind: 'unknown' });
	});

	it('orders rows by status, then uptime figure, then stake index; pool mode keeps its own worker', () => {
		const now = new Date('2026-01-15T12:00:00Z');
		const entries = ['a', 'b', 'c', 'd', 'e'].map((id, i) => ({ ...n.entryOf(rec(id, { stake_index: i }), null) }));
		const status: Record<string, 'online' | 'recently' | 'offline'> = { a: 'offline', b: 'online', c: 'online', d: 'online', e: 'recently' };
		const uptime = new Map<string, number | null>([
			['c', 90],
			['d', 95]
		]);
		const rows = n.orderRows(entries, (e) => status[e.workerId], uptime, null);
		expect(rows.map((r) => r.workerId)).toEqual(['d', 'c', 'b', 'e', 'a']);
		expect(n.orderRows(entries, (e) => status[e.workerId], uptime, 'e').map((r) => r.workerId)).toEqual(['e']);
		void now;
	});

	it.each([
		[{ workerId: 'a', isCurrentDevice: true, onlineFlag: false, lastActivity: null }, 'connected', 'online'],
		[{ workerId: 'a', isCurrentDevice: false, onlineFlag: true, lastActivity: null }, 'disconnected', 'online'],
		[{ workerId: 'a', isCurrentDevice: false, onlineFlag: false, lastActivity: '2026-01-15T11:50:00Z' }, 'connected', 'recently']
	])('status of %j with this device %s is %s', (e, conn, status) => {
		expect(n.rowStatus(e as never, conn, new Date('2026-01-15T12:00:00Z'))).toBe(status);
	});
});

describe('staker order', () => {
	it.each([
		[['a', 'b', 'c'], 'c', ['c', 'a', 'b']],
		[['a', 'b', 'b', '', 7, 'c'], 'c', ['c', 'a', 'b']],
		[['a', 'b'], 'a', null],
		[['a', 'b'], 'z', null]
	])('%j promoting %s gives %j', (order, id, next) => {
		expect(n.promoteToStaker(order, id)).toEqual(next);
	});

	it('ranks ids by their first position', () => {
		expect([...n.stakeIndexRanks(['c', 'a', 'c'])]).toEqual([
			['c', 0],
			['a', 1]
		]);
	});

	it.each([
		[{ response: { data: { message: ' busy ' } }, message: 'x' }, 'busy'],
		[{ response: { data: { error: 'STALE' } } }, 'STALE'],
		[{ body: { error: 'refused' }, message: 'deleteWorker refused by server' }, 'refused'],
		[new Error('Network Error'), 'Network Error'],
		[{}, 'the server did not say why']
	])('words the failure %j as %s', (err, text) => {
		expect(n.callErrorText(err)).toBe(text);
	});
});

describe('page texts', () => {
	it.each([
		['{"rows":9,"firstInactive":3}', { rows: 6, firstInactive: 3 }],
		['{"rows":0.2,"firstInactive":-1}', { rows: 1, firstInactive: -1 }],
		['not json', { rows: 2, firstInactive: -1 }],
		[null, { rows: 2, firstInactive: -1 }]
	])('skeleton hint %j', (raw, hint) => {
		expect(n.readSkeletonHint(raw)).toEqual(hint);
	});

	it.each([
		[0, 40, '1–32 of 40'],
		[32, 40, '33–40 of 40'],
		[0, 0, '0–0 of 0']
	])('paging at %i of %i reads %s', (offset, total, text) => {
		expect(n.pagingRange(offset, total)).toBe(text);
	});

	const now = new Date('2026-01-15T12:00:00Z');
	it.each([
		['2026-01-15T10:30:00Z', false, '1h ago'],
		['2026-01-15T11:59:30Z', false, 'Just now'],
		['2026-01-15T13:00:00Z', false, 'Just now'],
		['2026-01-15T11:15:00Z', false, '45m ago'],
		['2026-01-12T12:00:00Z', false, '3d ago'],
		['2026-01-07T12:00:00Z', false, 'Jan 7, 2026'],
		['2026-01-01T12:00:00Z', true, 'Just now']
	])('seen %s (this device connected: %s) reads %s', (iso, connected, text) => {
		expect(n.seenText(new Date(iso), now, connected)).toBe(text);
	});

	it.each([
		[59, '0m'],
		[3900, '1h 5m'],
		[0, null],
		[null, null]
	])('runtime %s reads %s', (s, text) => expect(n.runtimeText(s)).toBe(text));

	it.each([
		[8 * 2 ** 30, '8.0 GB'],
		[12 * 2 ** 30, '12 GB'],
		[512 * 2 ** 20, '512 MB'],
		[1023 * 1024, null],
		[0, null]
	])('graphics memory %s reads %s', (b, text) => expect(n.vramText(b)).toBe(text));

	it.each([
		[8, null, { value: '8 C', label: '8 cores' }],
		[8, 16, { value: '8 C · 16 GB', label: '8 cores, 16 GB memory' }],
		[null, null, null]
	])('hardware %s cores %s GB', (c, m, line) => expect(n.hardwareLine(c, m)).toEqual(line));
});
