// Removes secrets from anything that leaves the page: error reports, their
// breadcrumbs and the one-line failure descriptions of log lines. Pure
// functions; none of them throws.

export const FILTERED = '[Filtered]';
export const TRUNCATED = '[Truncated]';
export const CIRCULAR = '[Circular]';
export const BINARY = '[Binary]';
const MARKS = [FILTERED, TRUNCATED, CIRCULAR, BINARY];

const EXACT_KEYS = new Set([
	'authorization',
	'cookie',
	'setcookie',
	'token',
	'idtoken',
	'accesstoken',
	'refreshtoken',
	'usertoken',
	'entityrefreshtoken',
	'password',
	'secret',
	'apikey',
	'xapikey',
	'seed',
	'signature',
	'nonce'
]);
const KEY_ENDINGS = [
	'token',
	'tokens',
	'secret',
	'secrets',
	'password',
	'passwd',
	'passphrase',
	'apikey',
	'signature',
	'nonce',
	'cookie',
	'cookies',
	'authorization',
	'privatekey',
	'mnemonic',
	'seed',
	'seedphrase',
	'jwt'
];
const HARMLESS = new Set([
	'undefined',
	'null',
	'true',
	'false',
	'none',
	'missing',
	'empty',
	'expired',
	'invalid',
	'present',
	'absent',
	'set',
	'unset',
	'required'
]);

const MAX_VALUES = 5000;
const MAX_CHARS = 524288;
const MAX_DEPTH = 12;
const MAX_TEXT = 16384;
const MAX_ITEMS = 200;
const MAX_RUN = 8192;

export function isSensitiveKey(key: string): boolean {
	if (key.length < 1 || key.length > 128) return false;
	const n = key.toLowerCase().replace(/[^a-z0-9]/g, '');
	if (n === '') return false;
	return EXACT_KEYS.has(n) || KEY_ENDINGS.some((e) => n.endsWith(e));
}

const isHarmless = (v: string) => HARMLESS.has(v.toLowerCase());
const startsWithMark = (v: string) => MARKS.some((m) => v.startsWith(m));

// ---- text ----------------------------------------------------------------

const BEARER = /\b(Bearer)(\s{1,8})([A-Za-z0-9._~+/=-]{8,8192})/gi;
const JWT = /eyJ[A-Za-z0-9_-]{8,1024}\.[A-Za-z0-9_-]{2,8192}\.[A-Za-z0-9_-]{0,8192}(?:\.[A-Za-z0-9_-]{1,8192}){0,2}/g;
const PAIR_HEAD = /([A-Za-z_][A-Za-z0-9_.-]{0,63})(\\["']|["'])?([ \t]{0,8})([:=])([ \t]{0,8})/g;
const VALUE_END = /[\s,;&#"'<>(){}[\]|]/;
const HEX = /\b(?:0x)?[0-9a-fA-F]{40,}\b/g;
const RUN = /[A-Za-z0-9+/_-]{40,}={0,2}/g;
const UUID = /[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}/g;
// A query part of an address: a "?" right after a non-space character.
const QUERY = /([^\s?])\?([^\s#"'<>]+)/g;
const SCHEME_WORD = /^(bearer|basic|token)$/i;

/** Query values can carry pairing codes and other one-time secrets: none of them leaves. */
function dropQueryValues(text: string): string {
	return text.replace(QUERY, (_all, before: string, query: string) => {
		const pairs = query.split('&').map((pair) => {
			const eq = pair.indexOf('=');
			if (eq < 0 || eq === pair.length - 1) return pair;
			const value = pair.slice(eq + 1);
			return startsWithMark(value) ? pair : `${pair.slice(0, eq + 1)}${FILTERED}`;
		});
		return `${before}?${pairs.join('&')}`;
	});
}

function scrubPairs(text: string): string {
	let out = '';
	let from = 0;
	PAIR_HEAD.lastIndex = 0;
	let m: RegExpExecArray | null;
	while ((m = PAIR_HEAD.exec(text)) !== null) {
		const [, key, keyQuote, , sep] = m;
		const valueAt = m.index + m[0].length;
		if (!isSensitiveKey(key)) {
			PAIR_HEAD.lastIndex = valueAt;
			continue;
		}
		const rest = text.slice(valueAt);
		const quote = /^(\\["']|["'])/.exec(rest)?.[1];
		let end: number;
		let replaced: string | undefined;
		if (quote) {
			const close = rest.indexOf(quote, quote.length);
			const inner = close < 0 ? rest.slice(quote.length, quote.length + MAX_RUN) : rest.slice(quote.length, close);
			end = close < 0 ? quote.length + inner.length : close + quote.length;
			if (inner !== '' && inner.length <= MAX_RUN && !startsWithMark(inner) && !isHarmless(inner)) {
				replaced = `${quote}${FILTERED}${close < 0 ? '' : quote}`;
			}
		} else {
			let len = 0;
			while (len < rest.length && len < MAX_RUN && !VALUE_END.test(rest[len])) len++;
			let value = rest.slice(0, len);
			end = len;
			if (SCHEME_WORD.test(value)) {
				// "Bearer <secret>": the secret is the value, the word only announces it.
				const word = /^([ \t]{1,8})([^\s,;&#"'<>(){}[\]|]{1,8192})/.exec(rest.slice(len));
				if (word && !isHarmless(word[2])) {
					value = value + word[1] + word[2];
					end = len + word[0].length;
				} else {
					value = '';
				}
			}
			const prose = sep === ':' && !keyQuote && value.length < 12 && !/[0-9]/.test(value);
			if (value !== '' && !startsWithMark(value) && !isHarmless(value) && !prose) replaced = FILTERED;
		}
		if (replaced !== undefined) {
			out += text.slice(from, valueAt) + replaced;
			from = valueAt + end;
		}
		PAIR_HEAD.lastIndex = valueAt + end;
	}
	return out + text.slice(from);
}

function looksRandom(run: string): boolean {
	const chars = run.replace(UUID, '').replace(/[^A-Za-z0-9]/g, '');
	const count = chars.length;
	if (count < 40) return false;
	if (!/[0-9]/.test(chars) || /^[0-9]+$/.test(chars)) return false;
	const kind = (c: string) => (c >= '0' && c <= '9' ? 0 : c >= 'A' && c <= 'Z' ? 1 : 2);
	let changes = 0;
	for (let i = 1; i < count; i++) if (kind(chars[i]) !== kind(chars[i - 1])) changes++;
	return changes / (count - 1) >= 0.3;
}

/** Cleans one text: bearers, JWTs, sensitive pairs, query values, digests and random-looking runs. */
export function scrubText(text: string): string {
	let t = text.replace(BEARER, (all, word: string, space: string, run: string) =>
		/^(undefined|null)$/i.test(run) ? all : `${word}${space}${FILTERED}`
	);
	t = t.replace(JWT, FILTERED);
	t = scrubPairs(t);
	t = dropQueryValues(t);
	t = t.replace(HEX, FILTERED);
	t = t.replace(RUN, (run) => (looksRandom(run) ? FILTERED : run));
	return t;
}

// ---- values --------------------------------------------------------------

interface Budget {
	values: number;
	chars: number;
}

const freshBudget = (): Budget => ({ values: MAX_VALUES, chars: MAX_CHARS });

function filterSecret(v: unknown): unknown {
	if (v === '' || v === null || v === undefined || typeof v === 'boolean') return v;
	return FILTERED;
}

function isElement(v: object): boolean {
	return typeof Node !== 'undefined' && v instanceof Node;
}

function walkText(s: string, depth: number, budget: Budget, seen: WeakSet<object>): string {
	if (budget.chars <= 0) return TRUNCATED;
	budget.chars -= s.length;
	try {
		let cut = false;
		let text = s;
		if (text.length > MAX_TEXT) {
			// A secret cut in half would no longer look like one: drop the partial run.
			text = text.slice(0, MAX_TEXT).replace(/[A-Za-z0-9._~+/=-]+$/, '');
			cut = true;
		}
		const trimmed = text.trim();
		if (
			!cut &&
			depth < MAX_DEPTH &&
			((trimmed.startsWith('{') && trimmed.endsWith('}')) || (trimmed.startsWith('[') && trimmed.endsWith(']')))
		) {
			try {
				const parsed: unknown = JSON.parse(trimmed);
				return JSON.stringify(walk(parsed, depth + 1, budget, seen));
			} catch {
				// not JSON after all: clean it as text
			}
		}
		const cleaned = scrubText(text);
		return cut ? `${cleaned}…${TRUNCATED}` : cleaned;
	} catch {
		return FILTERED;
	}
}

function walk(v: unknown, depth: number, budget: Budget, seen: WeakSet<object>): unknown {
	if (v === null || v === undefined) return v;
	const kind = typeof v;
	if (kind === 'number' || kind === 'boolean' || kind === 'bigint' || kind === 'symbol' || kind === 'function') return v;
	if (budget.values <= 0) return TRUNCATED;
	budget.values -= 1;
	if (kind === 'string') return walkText(v as string, depth, budget, seen);
	if (depth > MAX_DEPTH) return TRUNCATED;
	const obj = v as object;
	if (seen.has(obj)) return CIRCULAR;
	if (obj instanceof ArrayBuffer || ArrayBuffer.isView(obj)) return BINARY;
	if (obj instanceof Date || isElement(obj)) return obj;
	seen.add(obj);

	if (Array.isArray(obj)) {
		if (obj.length === 2 && typeof obj[0] === 'string' && isSensitiveKey(obj[0])) {
			return [obj[0], filterSecret(obj[1])];
		}
		const out = obj.slice(0, MAX_ITEMS).map((x) => walk(x, depth + 1, budget, seen));
		if (obj.length > MAX_ITEMS) out.push(`${obj.length - MAX_ITEMS} more`);
		return out;
	}

	if (obj instanceof Error) {
		const out: Record<string, unknown> = {
			name: obj.name || 'Error',
			message: walkText(String(obj.message ?? ''), depth + 1, budget, seen)
		};
		if (typeof obj.stack === 'string') out.stack = walkText(obj.stack, depth + 1, budget, seen);
		walkKeys(obj, out, depth, budget, seen, new Set(['name', 'message', 'stack']));
		return out;
	}

	const proto = Object.getPrototypeOf(obj);
	if (proto !== Object.prototype && proto !== null && typeof (obj as { toJSON?: unknown }).toJSON === 'function') {
		let converted: unknown;
		try {
			converted = (obj as { toJSON: () => unknown }).toJSON();
		} catch {
			return FILTERED;
		}
		seen.delete(obj);
		return walk(converted, depth, budget, seen);
	}

	const out: Record<string, unknown> = {};
	walkKeys(obj, out, depth, budget, seen, new Set());
	return out;
}

function walkKeys(
	obj: object,
	out: Record<string, unknown>,
	depth: number,
	budget: Budget,
	seen: WeakSet<object>,
	skip: Set<string>
): void {
	const keys = Object.keys(obj).filter((k) => k !== '__proto__' && !skip.has(k));
	for (const key of keys.slice(0, MAX_ITEMS)) {
		let value: unknown;
		try {
			value = (obj as Record<string, unknown>)[key];
		} catch {
			out[key] = FILTERED;
			continue;
		}
		out[key] = isSensitiveKey(key) ? filterSecret(value) : walk(value, depth + 1, budget, seen);
	}
	if (keys.length > MAX_ITEMS) out['…'] = `${keys.length - MAX_ITEMS} more`;
}

/** A cleaned copy of any value, with a fresh budget. */
export function scrubValue(v: unknown): unknown {
	try {
		return walk(v, 0, freshBudget(), new WeakSet());
	} catch {
		return FILTERED;
	}
}

// ---- events and breadcrumbs ---------------------------------------------

type Dict = Record<string, unknown>;
const isDict = (v: unknown): v is Dict => typeof v === 'object' && v !== null && !Array.isArray(v);

function cleanBreadcrumb(crumb: unknown, budget: Budget): Dict | null {
	if (!isDict(crumb)) return null;
	const out: Dict = { ...crumb };
	const seen = new WeakSet<object>();
	if (typeof crumb.message === 'string') out.message = walkText(crumb.message, 0, budget, seen);
	if (crumb.data !== undefined) out.data = walk(crumb.data, 0, budget, seen);
	return out;
}

/** A cleaned copy of a breadcrumb, or null to drop it. */
export function scrubBreadcrumb<T>(crumb: T): T | null {
	try {
		return cleanBreadcrumb(crumb, freshBudget()) as T | null;
	} catch {
		return null;
	}
}

const MINIMAL_FIELDS = ['event_id', 'timestamp', 'level', 'platform', 'release', 'dist', 'environment', 'sdk', 'logger', 'type'];

/** A cleaned copy of an error-report event. */
export function scrubEvent<T>(event: T): T {
	try {
		if (!isDict(event)) return event;
		const budget = freshBudget();
		const crumbBudget = freshBudget();
		const out: Dict = { ...event };
		const field = (name: string, clean: (v: unknown) => unknown) => {
			if (!(name in out)) return;
			try {
				out[name] = clean(out[name]);
			} catch {
				delete out[name];
			}
		};
		field('exception', (ex) => {
			if (!isDict(ex) || !Array.isArray(ex.values)) return walk(ex, 0, budget, new WeakSet());
			return {
				...ex,
				values: ex.values.map((entry) =>
					isDict(entry) && typeof entry.value === 'string'
						? { ...entry, value: walkText(entry.value, 0, budget, new WeakSet()) }
						: entry
				)
			};
		});
		field('request', (req) => {
			const cleaned = walk(req, 0, budget, new WeakSet());
			if (isDict(cleaned) && cleaned.query_string !== undefined && cleaned.query_string !== '') {
				cleaned.query_string = FILTERED;
			}
			return cleaned;
		});
		for (const name of ['message', 'logentry', 'extra', 'contexts', 'tags', 'user', 'transaction']) {
			field(name, (v) => walk(v, 0, budget, new WeakSet()));
		}
		field('breadcrumbs', (crumbs) => {
			if (!Array.isArray(crumbs)) return crumbs;
			const kept: Dict[] = [];
			for (const crumb of crumbs) {
				try {
					const c = cleanBreadcrumb(crumb, crumbBudget);
					if (c) kept.push(c);
				} catch {
					// a breadcrumb that cannot be cleaned is dropped
				}
			}
			return kept;
		});
		return out as T;
	} catch {
		const minimal: Dict = {};
		try {
			for (const k of MINIMAL_FIELDS) if (isDict(event) && k in event) minimal[k] = event[k];
		} catch {
			// keep what was copied
		}
		minimal.message = `${FILTERED} the report could not be cleaned`;
		return minimal as T;
	}
}

// ---- short description ---------------------------------------------------

function firstText(...vals: unknown[]): string | undefined {
	for (const v of vals) if (typeof v === 'string' && v !== '') return v;
	return undefined;
}

/** "status=<status> code=<code> message=<message>" for any thrown value. */
export function describeError(err: unknown): string {
	try {
		if (err === null || err === undefined) return 'status=none code=none message=none';
		if (typeof err !== 'object') return `status=none code=none message=${shortMessage(String(err))}`;
		const e = err as Dict;
		const response = isDict(e.response) ? e.response : undefined;
		const rawStatus = response ? response.status : e.status;
		const status = typeof rawStatus === 'number' && Number.isFinite(rawStatus) ? String(rawStatus) : 'none';
		const body: unknown = response ? response.data : e.body;
		const b = isDict(body) ? body : undefined;
		const code = firstText(b?.error, b?.code, e.code);
		const message = firstText(
			b?.message,
			b?.error_description,
			typeof body === 'string' ? body : undefined,
			e.serverMessage,
			e.message
		);
		return `status=${status} code=${code === undefined ? 'none' : shortCode(code)} message=${
			message === undefined ? 'none' : shortMessage(message)
		}`;
	} catch {
		return 'status=none code=none message="the error could not be read"';
	}
}

function shortCode(code: string): string {
	let c = scrubText(code);
	if (c.length > 80) c = `${c.slice(0, 80)}…`;
	return /^[A-Za-z0-9_.:-]+$/.test(c) ? c : JSON.stringify(c);
}

function shortMessage(message: string): string {
	let m = scrubText(message).replace(/\s+/g, ' ').trim();
	if (m.length > 160) m = `${m.slice(0, 160)}…`;
	return JSON.stringify(m);
}
