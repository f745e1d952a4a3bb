import { describe, expect, it } from 'vitest';
import { describeError, isSensitiveKey, scrubBreadcrumb, scrubEvent, scrubText, scrubValue } from './scrub';

const JWT = 'eyJhbGciOiJIUzI1NiJ9.eyJ3b3JrZXJfaWQiOiJ3LTEifQ.c2lnbmF0dXJlLXBhcnQ';
const HEX64 = 'a3f1'.repeat(16);

describe('scrubText', () => {
	it.each([
		['bearer run after Authorization', 'Authorization: Bearer abcdEFGH12345678', 'Authorization: Bearer [Filtered]'],
		['bearer with the word undefined', 'Authorization: Bearer undefined', 'Authorization: Bearer undefined'],
		['harmless value after token', 'token: expired', 'token: expired'],
		['value with digits after a *Token key', 'refreshToken=abc123', 'refreshToken=[Filtered]'],
		['quoted JSON pair', '{"access_token":"s3cr3t-value"}', '{"access_token":"[Filtered]"}'],
		['escaped quotes', '{\\"password\\":\\"hunter2\\"}', '{\\"password\\":\\"[Filtered]\\"}'],
		['prose after a colon', 'the secret: banana split', 'the secret: banana split'],
		['basic credentials take the next word', 'authorization=Basic dXNlcjpwYXNz', 'authorization=[Filtered]'],
		['jwt anywhere', `got ${JWT} back`, 'got [Filtered] back'],
		['uuid alone stays', 'worker 123e4567-e89b-12d3-a456-426614174000 gone', 'worker 123e4567-e89b-12d3-a456-426614174000 gone'],
		['hex digest', `sha ${HEX64}`, 'sha [Filtered]'],
		['0x hex', `addr 0x${HEX64.slice(0, 40)}`, 'addr [Filtered]'],
		['random run', 'key Zq8xK2mP9vL4nR7tY1wB6cF3hJ5dG0sA8eU2iO4p done', 'key [Filtered] done'],
		['long plain word run stays', 'path /api/device/getAllWorkers/abcdefghijklmnopqrstuvwxyz', 'path /api/device/getAllWorkers/abcdefghijklmnopqrstuvwxyz'],
		['pairing code in a route query', 'navigated to /onboarding/pair?code=ABCD-1234', 'navigated to /onboarding/pair?code=[Filtered]'],
		['repair code and other query values', 'app://x/compute?repair=Q7&x=1#top', 'app://x/compute?repair=[Filtered]&x=[Filtered]#top'],
		['sentence question mark stays', 'Really? yes', 'Really? yes']
	])('%s', (_name, input, expected) => {
		expect(scrubText(input)).toBe(expected);
	});
});

describe('isSensitiveKey', () => {
	it.each([
		['Authorization', true],
		['x-api-key', true],
		['compute.refreshToken', true],
		['seed_phrase', true],
		['private_key', true],
		['worker_id', false],
		['status', false],
		['', false],
		['a'.repeat(129) + 'token', false]
	])('%s → %s', (key, expected) => {
		expect(isSensitiveKey(key)).toBe(expected);
	});
});

describe('scrubValue', () => {
	it('filters sensitive keys but keeps empty, null and booleans', () => {
		expect(scrubValue({ token: 'abc', secret: false, ok: true, password: '', apiKey: null, note: 'hi' })).toEqual({
			token: '[Filtered]',
			secret: false,
			ok: true,
			password: '',
			apiKey: null,
			note: 'hi'
		});
	});

	it('marks a cycle and never loops', () => {
		const a: Record<string, unknown> = { name: 'a' };
		a.self = a;
		expect(scrubValue(a)).toEqual({ name: 'a', self: '[Circular]' });
	});

	it('cuts long texts', () => {
		const out = scrubValue('word '.repeat(4000)) as string;
		expect(out.endsWith('…[Truncated]')).toBe(true);
		expect(out.length).toBeLessThan(16384 + 20);
	});

	it('walks JSON inside text and header pairs inside lists', () => {
		expect(scrubValue('{"refresh_token":"r1","n":2}')).toBe('{"refresh_token":"[Filtered]","n":2}');
		expect(scrubValue([['Authorization', 'Bearer x'], ['Accept', 'json']])).toEqual([
			['Authorization', '[Filtered]'],
			['Accept', 'json']
		]);
	});

	it('turns errors and binaries into safe shapes', () => {
		const err = Object.assign(new Error(`failed with ${JWT}`), { config: { headers: { Authorization: 'Bearer abcdefgh1234' } } });
		const out = scrubValue({ err, bytes: new Uint8Array(4) }) as { err: Record<string, unknown>; bytes: unknown };
		expect(out.err.name).toBe('Error');
		expect(out.err.message).toBe('failed with [Filtered]');
		expect(out.err.config).toEqual({ headers: { Authorization: '[Filtered]' } });
		expect(out.bytes).toBe('[Binary]');
	});

	it('caps lists, objects and depth', () => {
		const list = scrubValue(Array.from({ length: 205 }, (_, i) => i)) as unknown[];
		expect(list).toHaveLength(201);
		expect(list[200]).toBe('5 more');
		const wide = scrubValue(Object.fromEntries(Array.from({ length: 203 }, (_, i) => [`k${i}`, i]))) as Record<string, unknown>;
		expect(wide['…']).toBe('3 more');
		let deep: unknown = 'leaf';
		for (let i = 0; i < 20; i++) deep = { d: deep };
		expect(JSON.stringify(scrubValue(deep))).toContain('[Truncated]');
	});

	it('spends one value budget per event', () => {
		const many = Array.from({ length: 40 }, () => Array.from({ length: 200 }, () => 'x'));
		expect(JSON.stringify(scrubValue(many))).toContain('[Truncated]');
	});
});

describe('scrubEvent', () => {
	it('cleans the fields that can carry secrets and keeps the rest', () => {
		const event = {
			event_id: 'e1',
			exception: { values: [{ type: 'Error', value: `Bearer ${'k'.repeat(20)}` }] },
			request: { url: 'app://localhost/onboarding/pair?code=SECRET', query_string: 'code=SECRET', headers: { Cookie: 'a=b' } },
			extra: { refreshToken: 'r' },
			breadcrumbs: [{ category: 'navigation', data: { from: '/', to: '/compute?repair=XYZ' } }, { message: `id ${JWT}` }]
		};
		const out = scrubEvent(event);
		expect(out.exception.values[0].value).toBe('Bearer [Filtered]');
		expect(out.request).toEqual({
			url: 'app://localhost/onboarding/pair?code=[Filtered]',
			query_string: '[Filtered]',
			headers: { Cookie: '[Filtered]' }
		});
		expect(out.extra).toEqual({ refreshToken: '[Filtered]' });
		expect(out.breadcrumbs[0].data).toEqual({ from: '/', to: '/compute?repair=[Filtered]' });
		expect(out.breadcrumbs[1].message).toBe('id [Filtered]');
		expect(event.extra.refreshToken).toBe('r');
	});

	it('answers a minimal event when the event cannot be read', () => {
		const hostile = new Proxy({ event_id: 'e2', level: 'error' }, {
			ownKeys() {
				throw new Error('no');
			}
		});
		expect(scrubEvent(hostile)).toEqual({ event_id: 'e2', level: 'error', message: '[Filtered] the report could not be cleaned' });
	});

	it('drops a breadcrumb whose data cannot be read', () => {
		const crumb = { message: 'x', get data(): unknown { throw new Error('boom'); } };
		expect(scrubBreadcrumb(crumb)).toBeNull();
		expect(scrubBreadcrumb({ message: 'token=abc123' })).toEqual({ message: 'token=[Filtered]' });
	});
});

describe('describeError', () => {
	it.each([
		['nothing', undefined, 'status=none code=none message=none'],
		['a text', 'boom', 'status=none code=none message="boom"'],
		[
			'an HTTP answer',
			{ response: { status: 400, data: { error: 'invalid_grant', error_description: 'refresh token revoked' } } },
			'status=400 code=invalid_grant message="refresh token revoked"'
		],
		['a transport failure', { code: 'ECONNABORTED', message: 'timeout of 10000ms exceeded' }, 'status=none code=ECONNABORTED message="timeout of 10000ms exceeded"'],
		['an odd code', { status: 500, code: 'bad code!' }, 'status=500 code="bad code!" message=none'],
		['a secret in the message', { message: `Bearer ${'z'.repeat(30)}` }, 'status=none code=none message="Bearer [Filtered]"']
	])('%s', (_name, value, expected) => {
		expect(describeError(value)).toBe(expected);
	});

	it('cuts long messages', () => {
		const line = describeError({ message: 'a   b '.repeat(100) });
		const message = JSON.parse(line.slice(line.indexOf('message=') + 8)) as string;
		expect(message).toHaveLength(161);
		expect(message.startsWith('a b a b')).toBe(true);
		expect(message.endsWith('…')).toBe(true);
	});

	it('survives a value that throws when read', () => {
		const hostile = { get response(): unknown { throw new Error('no'); } };
		expect(describeError(hostile)).toBe('status=none code=none message="the error could not be read"');
	});
});
