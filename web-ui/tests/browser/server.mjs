// Serves the built front end the way the desktop shell resolves its embedded
// assets: exact path, then path.html, then path/index.html, then index.html;
// pages go out with the shell's content security policy and hash sources.

import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, relative, sep } from 'node:path';

const TYPES = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript; charset=utf-8',
	'.css': 'text/css; charset=utf-8',
	'.json': 'application/json',
	'.ico': 'image/x-icon',
	'.woff2': 'font/woff2',
	'.wav': 'audio/wav',
	'.svg': 'image/svg+xml',
	'.png': 'image/png'
};

function walk(dir) {
	return readdirSync(dir).flatMap((name) => {
		const p = join(dir, name);
		return statSync(p).isDirectory() ? walk(p) : [p];
	});
}

const sha = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

/** Reads a build folder into a table keyed the way the shell keys it. */
export function loadAssets(root, prefix = '') {
	const table = new Map();
	for (const file of walk(root)) table.set(prefix + relative(root, file).split(sep).join('/'), readFileSync(file));
	return table;
}

function policy(table, key) {
	const scripts = [...table.keys()].filter((k) => k.endsWith('.js')).map((k) => sha(table.get(k)));
	const html = table.get(key).toString('utf8');
	const inline = [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => sha(m[1]));
	return [
		"default-src 'self'",
		`script-src 'self' 'unsafe-inline' ${[...scripts, ...inline].join(' ')}`,
		"style-src 'self' 'unsafe-inline'",
		"img-src 'self' data: blob:",
		"font-src 'self' data:",
		`connect-src 'self' ${CONNECT_ORIGINS.join(' ')}`,
		"object-src 'none'",
		"base-uri 'self'",
		"frame-ancestors 'none'",
		"form-action 'none'"
	].join('; ');
}

/** Resolves a request path to a table key, with the shell's fall-backs. */
export function resolve(table, urlPath) {
	let p = urlPath.split('?')[0].split('#')[0];
	if (p.length > 1 && p.endsWith('/')) p = p.slice(0, -1);
	try {
		p = decodeURIComponent(p);
	} catch {
		// keep it as it came
	}
	p = p.replace(/^\//, '');
	if (p === '') p = 'index.html';
	for (const key of [p, `${p}.html`, `${p}/index.html`, 'index.html']) if (table.has(key)) return key;
	return null;
}

/** Origins the page may connect to besides its own: the services' domain, as the shell's policy lists it. */
export const CONNECT_ORIGINS = ['https://*.quelvo.example'];

export async function startAppServer(tables) {
	const table = new Map();
	for (const t of tables) for (const [k, v] of t) table.set(k, v);
	const server = createServer((req, res) => {
		const key = resolve(table, req.url ?? '/');
		if (!key) {
			res.writeHead(404).end();
			return;
		}
		const headers = { 'Content-Type': TYPES[extname(key)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
		if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy(table, key);
		res.writeHead(200, headers).end(table.get(key));
	});
	await new Promise((r) => server.listen(0, '127.0.0.1', r));
	return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}
