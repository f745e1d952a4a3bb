// Post links: the check every stored link passes, the key that makes two
// address forms of one post the same, and the publication time the four known
// sites carry inside their post ids. Pure code.

export const MAX_LINKS = 50;
const MAX_LINK = 2048;
const MAX_PASTE = 4 * MAX_LINK;

export type Site = 'x' | 'tiktok' | 'instagram' | 'linkedin';

const SITE_HOSTS: Record<string, Site> = {
	'x.com': 'x',
	'twitter.com': 'x',
	'tiktok.com': 'tiktok',
	'instagram.com': 'instagram',
	'linkedin.com': 'linkedin'
};

const DROPPED_LABELS = new Set(['www', 'm', 'mobile', 'old', 'new', 'web', 'vm', 'vt']);
const LANGUAGE_LABEL = /^[a-z]{2}(-[a-z]{2})?$/;

/** Throws "LINK_INVALID" for anything that cannot be stored as a link. */
export function checkPostLink(raw: string): string {
	const t = typeof raw === 'string' ? raw.trim() : '';
	if (t === '' || t.length > MAX_PASTE) throw 'LINK_INVALID';
	let u: URL;
	try {
		u = new URL(t);
	} catch {
		throw 'LINK_INVALID';
	}
	if (u.protocol !== 'https:' || u.hostname === '') throw 'LINK_INVALID';
	const href = u.href;
	const rest = href.slice('https://'.length);
	if (href.length > MAX_LINK || !/^[\x21-\x7e]*$/.test(rest)) throw 'LINK_INVALID';
	return href;
}

/** The host with leading sub-labels dropped while what is left still has a dot. */
export function siteOf(hostname: string): Site | null {
	let labels = hostname.toLowerCase().split('.');
	while (labels.length > 2 && (DROPPED_LABELS.has(labels[0]) || LANGUAGE_LABEL.test(labels[0]))) labels = labels.slice(1);
	return SITE_HOSTS[labels.join('.')] ?? null;
}

const U64_MAX = (1n << 64n) - 1n;
function numericId(s: string | undefined): bigint | null {
	if (s === undefined || !/^\d{1,19}$/.test(s)) return null;
	const v = BigInt(s);
	return v <= U64_MAX ? v : null;
}

const IG_CODE = /^[A-Za-z0-9_-]{5,}$/;
const IG_KINDS = new Set(['p', 'reel', 'reels', 'tv']);

function linkedInSlugId(slug: string): bigint | null {
	for (const marker of ['-activity-', '-ugcpost-', '-share-']) {
		let at = slug.lastIndexOf(marker);
		while (at >= 0) {
			const start = at + marker.length;
			const end = slug.indexOf('-', start);
			const run = slug.slice(start, end < 0 ? undefined : end);
			if (run.length >= 15) {
				const id = numericId(run);
				if (id !== null) return id;
			}
			if (at === 0) break;
			at = slug.lastIndexOf(marker, at - 1);
		}
	}
	return null;
}

export type PostId = { site: Site; id: string; value?: bigint };

export function postIdOf(raw: string): PostId | null {
	let u: URL;
	try {
		u = new URL(raw.trim());
	} catch {
		return null;
	}
	if (u.hostname === '') return null;
	const site = siteOf(u.hostname);
	if (!site) return null;
	const received = u.pathname.split('/').filter((s) => s !== '');
	const seg = received.map((s) => s.toLowerCase().replaceAll('%3a', ':'));
	const num = (s: string | undefined): PostId | null => {
		const v = numericId(s);
		return v === null ? null : { site, id: v.toString(), value: v };
	};
	switch (site) {
		case 'x':
			if (seg[0] === 'i' && seg[1] === 'web' && seg[2] === 'status') return num(seg[3]);
			if (seg.length >= 3 && seg[1] === 'status') return num(seg[2]);
			return null;
		case 'tiktok':
			if (seg[0]?.startsWith('@') && (seg[1] === 'video' || seg[1] === 'photo')) return num(seg[2]);
			return null;
		case 'instagram': {
			let code: string | undefined;
			if (IG_KINDS.has(seg[0])) code = received[1];
			else if (seg.length >= 3 && IG_KINDS.has(seg[1])) code = received[2];
			return code !== undefined && IG_CODE.test(code) ? { site, id: code } : null;
		}
		case 'linkedin':
			if (seg[0] === 'posts' && seg[1] !== undefined) {
				const v = linkedInSlugId(seg[1]);
				return v === null ? null : { site, id: v.toString(), value: v };
			}
			if (seg[0] === 'feed' && seg[1] === 'update' && seg[2]?.startsWith('urn:li:')) {
				return num(seg[2].slice(seg[2].lastIndexOf(':') + 1));
			}
			return null;
	}
}

export function postLinkKey(raw: string): string {
	const id = postIdOf(raw);
	if (id) return `${id.site} ${id.id}`;
	const t = raw.trim();
	try {
		const u = new URL(t);
		u.hash = '';
		let s = u.href;
		if (u.search === '' && s.endsWith('/')) s = s.slice(0, -1);
		return s;
	} catch {
		return t;
	}
}

const IG_DIGITS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

export function postTimeOf(raw: string): number | null {
	const id = postIdOf(raw);
	if (!id) return null;
	let ms: bigint;
	switch (id.site) {
		case 'x':
			ms = (id.value! >> 22n) + 1288834974657n;
			break;
		case 'tiktok':
			ms = (id.value! >> 32n) * 1000n;
			break;
		case 'linkedin':
			ms = id.value! >> 22n;
			break;
		case 'instagram': {
			if (id.id.length > 11) return null;
			let v = 0n;
			for (const c of id.id) {
				const d = IG_DIGITS.indexOf(c);
				if (d < 0) return null;
				v = v * 64n + BigInt(d);
			}
			ms = (v >> 23n) + 1314220021721n;
			break;
		}
	}
	return Number(ms);
}

export function isOlderThanSince(raw: string, since: string | null | undefined): boolean {
	const t = postTimeOf(raw);
	const s = typeof since === 'string' && since !== '' ? Date.parse(since) : NaN;
	return t !== null && Number.isFinite(s) && t < s;
}

export function duplicateLinks(links: readonly string[]): Set<string> {
	const seen = new Set<string>();
	const dups = new Set<string>();
	for (const l of links) {
		const k = postLinkKey(l);
		if (seen.has(k)) dups.add(l);
		else seen.add(k);
	}
	return dups;
}

export function linkRejectionText(code: string): string {
	switch (code) {
		case 'LINK_OUT_OF_WINDOW':
			return 'Older than the posts asked for.';
		case 'LINK_DUPLICATE':
			return 'The same post as another link.';
		case 'LINK_BAD_HOST':
			return 'Not a post of this profile.';
		default:
			return 'This link was not taken.';
	}
}

export function linksShortText(count: number, item: { min_links?: number }): string | null {
	const min = item.min_links;
	if (min === undefined || count >= min) return null;
	return min === 1 ? 'Share at least 1 post link.' : `Share at least ${min} post links.`;
}
