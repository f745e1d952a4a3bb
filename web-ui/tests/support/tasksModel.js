// A model of the application's task commands, installed into the stand-in
// bridge (unit tests in Node, browser tests by source text, so it stays
// self-contained). It keeps an in-memory draft per assignment with the
// desktop's draft rules, answers scripted lists and replies, and logs every
// call with its arguments, headers and raw bodies. With `rawChannel` it also
// plays the shell's raw channel: the bridge names an address and `fetch`
// POSTs to it reach the same commands, as the shell serves them.
//
// script: { rawIpc (default true), rawChannel (default false), configured (default true), lists: [list | {error}],
//           replies: {command: [{result} | {error} | {hang: true}]}, texts: {sha256: text},
//           shared: {files: [], links: []} }

export function installTasksModel(target, script) {
	script = script || {};
	const standIn = target.__standIn;
	const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
	const log = [];
	const lists = (script.lists || []).slice();
	const replies = {};
	for (const [k, v] of Object.entries(script.replies || {})) replies[k] = v.slice();
	const texts = Object.assign({}, script.texts || {});
	const drafts = new Map();
	let current = lists.length ? lists[0] : { enabled: true, offers: [], active: [], submitted: [] };
	let shared = script.shared || { files: [], links: [] };
	const MAX = 26214400;

	const err = (code, message, extra) => Object.assign({ code, message }, extra || {});
	const draftOf = (id) => {
		if (!drafts.has(id)) drafts.set(id, { files: [], links: [], answer: '' });
		return drafts.get(id);
	};
	const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
	const sha = async (bytes) => hex(await crypto.subtle.digest('SHA-256', bytes));
	const typeOf = (b) => {
		if (b.length >= 8 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return 'image/png';
		if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg';
		const ascii = (from, to) => String.fromCharCode(...b.subarray(from, to));
		if (b.length >= 12 && ascii(0, 4) === 'RIFF' && ascii(8, 12) === 'WEBP') return 'image/webp';
		if (b.length >= 12 && ascii(4, 8) === 'ftyp' && ['heic', 'heix', 'mif1'].includes(ascii(8, 12))) return 'image/heic';
		return null;
	};
	const names = { 'image/png': 'PNG', 'image/jpeg': 'JPEG', 'image/webp': 'WebP', 'image/heic': 'HEIC' };
	const typesWords = (types) => {
		const n = types.map((t) => names[t] || t);
		return n.length === 1 ? n[0] : `${n.slice(0, -1).join(', ')} or ${n[n.length - 1]}`;
	};
	const b64 = (bytes) => {
		let s = '';
		for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
		return btoa(s);
	};
	const unb64 = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
	const bytesOf = (body) => {
		if (body instanceof ArrayBuffer) return new Uint8Array(body);
		if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength).slice();
		return null;
	};

	async function add(id, bytes, fileTypes) {
		if (bytes.length > MAX) throw err('FILE_TOO_LARGE', 'The file is larger than 25 MB.');
		const type = typeOf(bytes);
		const accepted = fileTypes && fileTypes.length ? fileTypes : null;
		if (!type) {
			if (!accepted) throw err('UNSUPPORTED_FILE_TYPE', 'Only PNG, JPEG, WebP and HEIC images can be added.');
			throw err('FILE_TYPE_NOT_TAKEN', `This task takes ${typesWords(accepted)} screenshots.`);
		}
		if (accepted && !accepted.includes(type)) throw err('FILE_TYPE_NOT_TAKEN', `This task takes ${typesWords(accepted)} screenshots.`);
		const d = draftOf(id);
		const digest = await sha(bytes);
		if (d.files.some((f) => f.sha256 === digest)) throw err('DUPLICATE_FILE', 'This image is already in the draft.');
		if (d.files.length >= 30) throw err('DRAFT_FULL', 'A draft holds at most 30 files.');
		d.files.push({ sha256: digest, size: bytes.length, mime: type, bytes });
		return { sha256: digest, size: bytes.length, mime: type };
	}

	const fileOf = (a) => {
		const f = draftOf(a.assignmentId).files.find((x) => x.sha256 === a.sha256);
		if (!f) throw err('BAD_ARGUMENT', 'no such file in the draft');
		return f;
	};

	function normaliseLink(raw, n, many) {
		const t = raw.trim();
		let u = null;
		try {
			u = new URL(t);
		} catch {
			u = null;
		}
		if (!u || u.protocol !== 'https:' || !u.hostname || t.length > 8192 || !/^[\x20-\x7e]+$/.test(t)) {
			throw err('LINK_INVALID', many ? `Link ${n} is not a valid https:// address.` : 'This is not a valid link. Paste the full address, starting with https://.');
		}
		return u.href;
	}

	// What the jobs server would list after a change: every list still to come follows it.
	const follow = (fn) => {
		for (let i = 0; i < lists.length; i++) if (lists[i] && Array.isArray(lists[i].offers || lists[i].active)) lists[i] = fn(clone(lists[i]));
		if (current && (current.offers || current.active)) current = fn(clone(current));
	};
	const without = (l, id) => Object.assign(l, { offers: (l.offers || []).filter((o) => o.assignment_id !== id), active: (l.active || []).filter((o) => o.assignment_id !== id) });

	const uploads = new Map();
	const scripted = (name) => (replies[name] && replies[name].length ? replies[name].shift() : null);
	const play = (r) => {
		if ('error' in r) throw r.error;
		if (r.hang) return new Promise(() => {});
		return clone(r.result);
	};

	const handlers = {
		tasks_status: () => ({
			configured: script.configured !== false,
			harness: false,
			rawIpc: script.rawIpc !== false,
			nativePicker: false,
			pushPlatform: null,
			ocrEngine: 'tesseract'
		}),
		tasks_fetch: (a) => {
			const next = lists.length > 1 ? lists.shift() : lists[0] || current;
			if (next && 'error' in next && Object.keys(next).length === 1) throw next.error;
			if (next && next.hang) return new Promise(() => {});
			current = next;
			const answer = clone(next);
			// Lists without their own clock carry the time of the answer.
			if (script.stamp && answer && typeof answer === 'object' && !('server_now' in answer)) answer.server_now = new Date().toISOString();
			return answer;
		},
		tasks_accept: (a) => {
			const r = scripted('tasks_accept');
			if (r) return play(r);
			const offer = (current.offers || []).find((o) => o.assignment_id === a.assignmentId);
			if (!offer) throw err('ASSIGNMENT_EXPIRED', 'gone');
			const taken = Object.assign({}, offer, { state: 'active', nonce: 'n-' + a.assignmentId });
			follow((l) => Object.assign(without(l, a.assignmentId), { active: [...(l.active || []), taken] }));
			return taken;
		},
		tasks_release: (a) => {
			const r = scripted('tasks_release');
			if (r) return play(r);
			drafts.delete(a.assignmentId);
			follow((l) => without(l, a.assignmentId));
			return null;
		},
		tasks_submit: (a) => {
			if (a.outcome !== 'captured' && a.outcome !== 'nothing_to_capture') throw err('BAD_ARGUMENT', 'outcome must be "captured" or "nothing_to_capture"');
			const r = scripted('tasks_submit');
			if (r) return play(r);
			drafts.delete(a.assignmentId);
			follow((l) => Object.assign(without(l, a.assignmentId), { submitted: [{ assignment_id: a.assignmentId, outcome: a.outcome }, ...(l.submitted || [])] }));
			return { status: 'submitted' };
		},
		tasks_set_platforms: (a) => {
			const r = scripted('tasks_set_platforms');
			if (r) return play(r);
			const block = (current && current.platforms) || { needs_choice: true, options: [] };
			return Object.assign({}, block, { needs_choice: false, selected: a.platforms });
		},
		tasks_draft_add: async (body, options) => {
			const headers = {};
			for (const [k, v] of Object.entries((options && options.headers) || {})) headers[k.toLowerCase()] = v;
			const bytes = bytesOf(body);
			if (!bytes) throw err('BAD_ARGUMENT', 'the body must be the file\'s raw bytes; use tasks_draft_add_chunk on this platform');
			const types = headers['x-file-types'] ? headers['x-file-types'].split(',').map((s) => s.trim()).filter(Boolean) : null;
			return add(headers['x-assignment-id'], bytes, types);
		},
		tasks_draft_add_chunk: async (a) => {
			if (a.bytes && a.bytes.length > 1048576) throw err('BAD_ARGUMENT', 'a chunk may carry at most 1 MiB');
			const key = a.assignmentId + ' ' + a.uploadId;
			if (a.index === 0) uploads.set(key, { next: 0, parts: [] });
			const u = uploads.get(key);
			if (!u) throw err('BAD_ARGUMENT', 'no such upload in progress (expired or never started); start again from chunk 0');
			if (a.index !== u.next) {
				uploads.delete(key);
				throw err('BAD_ARGUMENT', 'chunks must arrive in order, from 0');
			}
			u.parts.push(a.bytes || unb64(a.dataB64));
			u.next++;
			if (!a.last) return null;
			uploads.delete(key);
			const total = u.parts.reduce((n, p) => n + p.length, 0);
			const all = new Uint8Array(total);
			let at = 0;
			for (const p of u.parts) {
				all.set(p, at);
				at += p.length;
			}
			return add(a.assignmentId, all, a.fileTypes);
		},
		tasks_draft_pick: () => {
			throw err('BAD_ARGUMENT', 'the native picker is only used on Android');
		},
		tasks_draft_list: (a) => draftOf(a.assignmentId).files.map((f) => ({ sha256: f.sha256, size: f.size, mime: f.mime })),
		tasks_draft_remove: (a) => {
			const d = draftOf(a.assignmentId);
			d.files = d.files.filter((f) => f.sha256 !== a.sha256);
			return null;
		},
		tasks_draft_set_order: (a) => {
			const d = draftOf(a.assignmentId);
			const order = a.order || [];
			const ok = order.length === d.files.length && new Set(order).size === order.length && order.every((s) => d.files.some((f) => f.sha256 === s));
			if (!ok) throw err('BAD_ARGUMENT', 'order must be a permutation of the files in the draft');
			d.files = order.map((s) => d.files.find((f) => f.sha256 === s));
			return null;
		},
		tasks_draft_read: (a) => fileOf(a).bytes.slice().buffer,
		tasks_draft_read_chunk: (a) => {
			const f = fileOf(a);
			if (a.offset > f.size) throw err('BAD_ARGUMENT', 'offset is past the end of the file');
			return { total: f.size, dataB64: b64(f.bytes.subarray(a.offset, a.offset + a.length)) };
		},
		tasks_draft_links: (a) => draftOf(a.assignmentId).links.slice(),
		tasks_draft_set_links: (a) => {
			const many = a.links.length > 1;
			const out = [];
			a.links.forEach((l, i) => {
				const n = normaliseLink(l, i + 1, many);
				const m = out.indexOf(n);
				if (m >= 0) throw err('DUPLICATE_LINK', `Link ${i + 1} is the same as link ${m + 1}.`);
				out.push(n);
			});
			if (out.length > 50) throw err('LINKS_FULL', 'A draft holds at most 50 links.');
			draftOf(a.assignmentId).links = out;
			return out.slice();
		},
		tasks_draft_answer: (a) => draftOf(a.assignmentId).answer,
		tasks_draft_set_answer: (a) => {
			const r = scripted('tasks_draft_set_answer');
			if (r) return play(r);
			const t = a.answer.trim();
			if (!/^[A-Za-z0-9_-]{0,32}$/.test(t)) throw err('ANSWER_INVALID', "This answer can't be sent. Use letters, digits, - and _, at most 32 characters.");
			draftOf(a.assignmentId).answer = t;
			return t;
		},
		tasks_draft_file_texts: (a) =>
			draftOf(a.assignmentId)
				.files.filter((f) => f.sha256 in texts)
				.map((f) => ({ sha256: f.sha256, text: texts[f.sha256] })),
		tasks_draft_clear: (a) => {
			drafts.delete(a.assignmentId);
			return null;
		},
		tasks_share_take: () => clone(shared.files || []),
		tasks_share_links_take: () => clone(shared.links || []),
		tasks_share_attach: () => {
			throw err('BAD_ARGUMENT', 'nothing was shared to the app');
		},
		tasks_share_discard: () => {
			shared = Object.assign({}, shared, { files: [] });
			return null;
		},
		tasks_haptic: (a) => {
			if (!Array.isArray(a.pattern)) throw 'invalid args `pattern` for command `tasks_haptic`';
			return null;
		},
		tasks_harness_mock: () => {
			throw err('UNAUTHENTICATED', 'not signed in');
		}
	};

	for (const [name, fn] of Object.entries(handlers)) {
		standIn.answers[name] = (args, options) => {
			const raw = bytesOf(args);
			log.push({ name, args: raw ? null : clone(args), headers: options && options.headers ? clone(options.headers) : undefined, body: raw ? Array.from(raw) : undefined });
			return fn(args, options);
		};
	}

	// The raw channel: the shell's checks, then the command with the body as
	// its raw bytes (the chunk's arguments from headers) or JSON arguments.
	const RAW = 'quelvo-raw-model://localhost/.raw/';
	if (script.rawChannel) {
		const pass = target.fetch;
		const answer = (status, body, headers) => new Response(body, { status, headers: Object.assign({ 'Content-Type': 'application/json' }, headers || {}) });
		const bytesAnswer = (buf, extra) => answer(200, buf, Object.assign({ 'Content-Type': 'application/octet-stream' }, extra || {}));
		target.fetch = async (url, init) => {
			if (typeof url !== 'string' || !url.startsWith(RAW)) return pass(url, init);
			init = init || {};
			const headers = {};
			for (const [k, v] of new Headers(init.headers || {}).entries()) headers[k.toLowerCase()] = v;
			if (init.method !== 'POST' || !('x-quelvo-bridge' in headers)) return answer(403, JSON.stringify("the raw channel serves only the application's own pages"));
			const name = decodeURIComponent(url.slice(RAW.length));
			const body = new Uint8Array(await new Response(init.body === undefined ? null : init.body).arrayBuffer());
			const json = (headers['content-type'] || '').startsWith('application/json');
			const args = json ? JSON.parse(new TextDecoder().decode(body)) : null;
			log.push({ name, args: clone(args), headers: json ? undefined : headers, body: json ? undefined : Array.from(body), channel: 'raw' });
			try {
				if (name === 'tasks_draft_add') return answer(200, JSON.stringify(await handlers.tasks_draft_add(json ? args : body, { headers })));
				if (name === 'tasks_draft_add_chunk') {
					const a = {
						assignmentId: headers['x-assignment-id'],
						uploadId: headers['x-upload-id'],
						index: Number(headers['x-chunk-index']),
						last: headers['x-last-chunk'] === 'true',
						bytes: body,
						fileTypes: headers['x-file-types'] ? headers['x-file-types'].split(',').map((t) => t.trim()).filter(Boolean) : null
					};
					return answer(200, JSON.stringify(await handlers.tasks_draft_add_chunk(a)));
				}
				if (name === 'tasks_draft_read') return bytesAnswer(fileOf(args).bytes.slice());
				if (name === 'tasks_draft_read_chunk') {
					const f = fileOf(args);
					if (args.offset > f.size) throw err('BAD_ARGUMENT', 'offset is past the end of the file');
					return bytesAnswer(f.bytes.slice(args.offset, args.offset + args.length), { 'x-total': String(f.size) });
				}
				return answer(400, JSON.stringify(`Command ${name} is not served on the raw channel`));
			} catch (e) {
				return answer(400, JSON.stringify(e));
			}
		};
		target.__QUELVO_BRIDGE__.rawChannel = RAW;
	}

	const model = {
		log,
		drafts,
		texts,
		calls: (name) => log.filter((c) => c.name === name),
		setLists(next) {
			lists.length = 0;
			lists.push(...next);
		},
		reply(name, ...answers) {
			replies[name] = (replies[name] || []).concat(answers);
		},
		setText(sha256, text) {
			texts[sha256] = text;
		},
		setShared(next) {
			shared = next;
		}
	};
	target.__tasks = model;
	return model;
}
