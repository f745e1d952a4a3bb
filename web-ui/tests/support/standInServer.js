// A loopback HTTP server standing in for the network's services (the API
// service, the sign-in service, the auth manager share its one origin, as
// their paths do not meet). Each path answers from its own script, one entry
// per request (the last one repeats); every hit is recorded with its raw body.
// Plain JavaScript so the unit tests, the browser tests and the real-shell rig
// can all start it.
//
// answer: { status, body, rawBody, headers, delayMs, hang, answer(hit) }

import { createServer } from 'node:http';

const CORS = {
	'Access-Control-Allow-Origin': '*',
	'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
	'Access-Control-Allow-Headers': 'Content-Type, Authorization, X-App-Version, Accept',
	'Access-Control-Max-Age': '600'
};

export async function startStandInServer(options = {}) {
	const scripts = new Map();
	const hits = [];
	const held = new Set();
	const server = createServer((req, res) => {
		if (req.method === 'OPTIONS') {
			res.writeHead(204, CORS).end();
			return;
		}
		const chunks = [];
		req.on('data', (c) => chunks.push(c));
		req.on('end', () => {
			const raw = Buffer.concat(chunks).toString('utf8');
			const u = new URL(req.url ?? '/', 'http://x');
			let body = raw;
			try {
				body = raw ? JSON.parse(raw) : undefined;
			} catch {
				// keep the text
			}
			const hit = { method: req.method ?? 'GET', path: u.pathname, query: u.searchParams, headers: req.headers, body, raw };
			hits.push(hit);
			const s = scripts.get(u.pathname);
			let a = { status: 404, body: { error: 'no script' } };
			if (s) {
				a = s.answers[Math.min(s.next, s.answers.length - 1)];
				s.next += 1;
			}
			if (a.answer) a = a.answer(hit);
			if (a.hang) {
				held.add(res);
				res.on('close', () => held.delete(res));
				return;
			}
			const send = () => {
				const text = a.rawBody !== undefined ? a.rawBody : a.body === undefined ? '' : JSON.stringify(a.body);
				res.writeHead(a.status ?? 200, { 'Content-Type': 'application/json', ...CORS, ...(a.headers ?? {}) });
				res.end(text);
			};
			if (a.delayMs) setTimeout(send, a.delayMs);
			else send();
		});
	});
	await new Promise((r) => server.listen(options.port ?? 0, '127.0.0.1', r));
	const { port } = server.address();
	return {
		url: `http://127.0.0.1:${port}`,
		port,
		hits,
		script(path, answers) {
			scripts.set(path, { answers, next: 0 });
		},
		hitsOf: (path) => hits.filter((h) => h.path === path),
		reset() {
			scripts.clear();
			hits.length = 0;
		},
		close: () =>
			new Promise((r) => {
				for (const res of held) res.destroy();
				server.close(() => r());
				server.closeAllConnections?.();
			})
	};
}
