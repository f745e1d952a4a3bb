import { createServer, type IncomingHttpHeaders, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

// A loopback HTTP server standing in for the network's services. Each path
// answers from its own script, one entry per request (the last one repeats).

export interface ScriptedAnswer {
	status?: number;
	body?: unknown;
	headers?: Record<string, string>;
	/** Decide per request, e.g. from its headers. */
	answer?: (req: Hit) => ScriptedAnswer;
}

export interface Hit {
	method: string;
	path: string;
	query: URLSearchParams;
	headers: IncomingHttpHeaders;
	body: unknown;
}

export interface StandInServer {
	url: string;
	hits: Hit[];
	script(path: string, answers: ScriptedAnswer[]): void;
	hitsOf(path: string): Hit[];
	reset(): void;
	close(): Promise<void>;
}

export async function startStandInServer(): Promise<StandInServer> {
	const scripts = new Map<string, { answers: ScriptedAnswer[]; next: number }>();
	const hits: Hit[] = [];
	const server: Server = createServer((req, res) => {
		let raw = '';
		req.on('data', (c) => (raw += c));
		req.on('end', () => {
			const u = new URL(req.url ?? '/', 'http://x');
			let body: unknown = raw;
			try {
				body = raw ? JSON.parse(raw) : undefined;
			} catch {
				// keep the text
			}
			const hit: Hit = { method: req.method ?? 'GET', path: u.pathname, query: u.searchParams, headers: req.headers, body };
			hits.push(hit);
			const s = scripts.get(u.pathname);
			let a: ScriptedAnswer = { status: 404, body: { error: 'no script' } };
			if (s) {
				a = s.answers[Math.min(s.next, s.answers.length - 1)];
				s.next += 1;
			}
			if (a.answer) a = a.answer(hit);
			res.writeHead(a.status ?? 200, { 'Content-Type': 'application/json', ...(a.headers ?? {}) });
			res.end(a.body === undefined ? '' : JSON.stringify(a.body));
		});
	});
	await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
	const { port } = server.address() as AddressInfo;
	return {
		url: `http://127.0.0.1:${port}`,
		hits,
		script(path, answers) {
			scripts.set(path, { answers, next: 0 });
		},
		hitsOf: (path) => hits.filter((h) => h.path === path),
		reset() {
			scripts.clear();
			hits.length = 0;
		},
		close: () => new Promise((r) => server.close(() => r()))
	};
}
