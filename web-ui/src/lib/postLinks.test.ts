import { describe, expect, it } from 'vitest';
import { checkPostLink, duplicateLinks, isOlderThanSince, linkRejectionText, linksShortText, postIdOf, postLinkKey, postTimeOf } from './postLinks';

describe('checking a link', () => {
	it.each([
		['https://x.com/a/status/1', 'https://x.com/a/status/1'],
		['  https://Example.COM/a b ', 'https://example.com/a%20b'],
		['http://x.com/a', 'LINK_INVALID'],
		['', 'LINK_INVALID'],
		['https://', 'LINK_INVALID'],
		[`https://x.com/${'a'.repeat(2040)}`, 'LINK_INVALID'],
		[`https://x.com/${'a'.repeat(2020)}`, `https://x.com/${'a'.repeat(2020)}`],
		[`https://x.com/${'a'.repeat(8200)}`, 'LINK_INVALID']
	])('%s', (raw, expected) => {
		let got: string;
		try {
			got = checkPostLink(raw);
		} catch (e) {
			got = String(e);
		}
		expect(got).toBe(expected);
	});
});

describe('the key of a post', () => {
	it.each([
		['X mobile host with a query and the main host', 'https://mobile.x.com/alice/status/1234567890123456789?s=20', 'https://x.com/alice/status/1234567890123456789'],
		['former Twitter host and X', 'https://twitter.com/a/status/42', 'https://x.com/b/status/42'],
		['X web status form', 'https://x.com/i/web/status/42', 'https://www.x.com/a/status/42'],
		['Instagram with www and a trailing slash, and under a profile', 'https://www.instagram.com/p/CxYz_12/', 'https://instagram.com/someone/reel/CxYz_12'],
		['TikTok language label', 'https://en.tiktok.com/@a/video/7', 'https://www.tiktok.com/@b/photo/7'],
		['LinkedIn encoded urn', 'https://www.linkedin.com/feed/update/urn%3Ali%3Aactivity%3A7100000000000000000/', 'https://linkedin.com/feed/update/urn:li:activity:7100000000000000000']
	])('%s', (_, a, b) => {
		expect(postLinkKey(a)).toBe(postLinkKey(b));
	});

	it.each([
		['a 3-character Instagram code', 'https://www.instagram.com/p/abc/', null, 'https://www.instagram.com/p/abc'],
		['a TikTok short link', 'https://vm.tiktok.com/ZMabc/', null, 'https://vm.tiktok.com/ZMabc'],
		['an unknown site keeps its query and loses its fragment', 'https://example.com/a/?q=1#frag', null, 'https://example.com/a/?q=1'],
		['an id of 20 digits', 'https://x.com/a/status/18446744073709551615', null, 'https://x.com/a/status/18446744073709551615'],
		['the longest id', 'https://x.com/a/status/9999999999999999999', { site: 'x', id: '9999999999999999999' }, 'x 9999999999999999999'],
		['leading zeros name the same post', 'https://x.com/a/status/0042', { site: 'x', id: '42' }, 'x 42'],
		['Instagram keeps the code case', 'https://instagram.com/P/AbCdE', { site: 'instagram', id: 'AbCdE' }, 'instagram AbCdE'],
		['text that is no address', 'not a link', null, 'not a link']
	])('%s', (_, raw, id, key) => {
		const got = postIdOf(raw);
		expect(got ? { site: got.site, id: got.id } : null).toEqual(id);
		expect(postLinkKey(raw)).toBe(key);
	});

	it.each([
		['-activity- 19 digits and a tail', 'https://www.linkedin.com/posts/alice_hello-activity-7212345678901234567-AbCd', '7212345678901234567'],
		['a 14-digit run', 'https://www.linkedin.com/posts/alice_hello-activity-72123456789012-AbCd', null],
		['the last marker wins when it has an id', 'https://linkedin.com/posts/a-activity-7000000000000000001-x-activity-7000000000000000002-y', '7000000000000000002'],
		['a later marker with a short run falls back to the earlier one', 'https://linkedin.com/posts/a-activity-7000000000000000001-x-activity-12-y', '7000000000000000001'],
		['ugcpost after activity markers fail', 'https://linkedin.com/posts/a-activity-1-x-ugcpost-7000000000000000003', '7000000000000000003']
	])('LinkedIn slug: %s', (_, raw, id) => {
		expect(postIdOf(raw)?.id ?? null).toBe(id);
	});
});

describe('publication times', () => {
	// Each expected value worked out by hand with exact integers.
	const x = 1234567890123456789n;
	const tiktok = 7300000000000000000n;
	const li = 7212345678901234567n;
	it.each([
		['X', `https://x.com/a/status/${x}`, Number((x >> 22n) + 1288834974657n)],
		['TikTok', `https://www.tiktok.com/@a/video/${tiktok}`, Number((tiktok >> 32n) * 1000n)],
		['LinkedIn', `https://www.linkedin.com/feed/update/urn:li:activity:${li}`, Number(li >> 22n)],
		// "B" = 1, "A" = 0 in the Instagram digit order: BAAAA = 64^4
		['Instagram', 'https://instagram.com/p/BAAAAAAAAAA', Number(((64n ** 10n) >> 23n) + 1314220021721n)],
		['Instagram code of 12', 'https://instagram.com/p/BAAAAAAAAAAA', null],
		['unknown site', 'https://example.com/status/1', null]
	])('%s', (_, raw, ms) => {
		expect(postTimeOf(raw)).toBe(ms);
	});

	it('compares against the time asked for; an equal time is not older', () => {
		const id = 1234567890123456789n;
		const ms = Number((id >> 22n) + 1288834974657n);
		const link = `https://x.com/a/status/${id}`;
		expect(isOlderThanSince(link, new Date(ms).toISOString())).toBe(false);
		expect(isOlderThanSince(link, new Date(ms + 1).toISOString())).toBe(true);
		expect(isOlderThanSince(link, null)).toBe(false);
		expect(isOlderThanSince('https://example.com/p', new Date(ms + 1).toISOString())).toBe(false);
	});
});

describe('lists of links', () => {
	it('marks the second and third form of one post', () => {
		const links = ['https://x.com/a/status/5', 'https://twitter.com/a/status/5?s=1', 'https://mobile.x.com/b/status/5', 'https://x.com/a/status/6'];
		expect([...duplicateLinks(links)]).toEqual([links[1], links[2]]);
	});

	it.each([
		['LINK_OUT_OF_WINDOW', 'Older than the posts asked for.'],
		['LINK_DUPLICATE', 'The same post as another link.'],
		['LINK_BAD_HOST', 'Not a post of this profile.'],
		['ELSE', 'This link was not taken.']
	])('rejection %s', (code, words) => expect(linkRejectionText(code)).toBe(words));

	it.each([
		[0, {}, null],
		[0, { min_links: 1 }, 'Share at least 1 post link.'],
		[1, { min_links: 2 }, 'Share at least 2 post links.'],
		[2, { min_links: 2 }, null]
	])('%i links of %j', (n, item, words) => expect(linksShortText(n, item)).toBe(words));
});
