import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// Every command the interface invokes must be one the application serves:
// an application command of the dispatcher table, or a plug-in command that
// the access rules grant. Two report commands are the exception: the
// application serves neither and the interface copes without them.

const here = fileURLToPath(new URL('.', import.meta.url));
const root = join(here, '..', '..');
const MAY_BE_MISSING = new Set(['telemetry_envelope_send', 'telemetry_csp_violation']);

function sources(dir: string): string[] {
	return readdirSync(dir).flatMap((name) => {
		const p = join(dir, name);
		if (statSync(p).isDirectory()) return sources(p);
		return /\.(ts|svelte)$/.test(name) && !/\.test\.ts$/.test(name) ? [p] : [];
	});
}

/** Names passed to `invoke(...)` or `enqueue(...)`, and every "plugin:" literal. */
function invokedNames(): Map<string, string> {
	const names = new Map<string, string>();
	for (const file of sources(here)) {
		const text = readFileSync(file, 'utf8');
		for (const m of text.matchAll(/\b(?:invoke|enqueue)(?:<[^>]*>)?\(\s*'([^']+)'/g)) names.set(m[1], relative(root, file));
		for (const m of text.matchAll(/'(plugin:[a-z-]+\|[a-z_]+)'/g)) names.set(m[1], relative(root, file));
	}
	return names;
}

function dispatcherNames(): Set<string> {
	const table = readFileSync(join(root, 'app/src/commands/dispatcher_table.cpp'), 'utf8');
	return new Set([...table.matchAll(/\b(?:cmd|sync_cmd|blocking_cmd|task|task_body)\("([a-z0-9_]+)"|CommandSpec\{"([a-z0-9_]+)"/g)].map((m) => m[1] ?? m[2]));
}

function grantedPluginKeys(): Set<string> {
	const access = readFileSync(join(root, 'app/src/context/access.cpp'), 'utf8');
	const keys = new Set<string>();
	for (const m of access.matchAll(/\{"([a-z-]+)",\s*\{([^}]*)\}\}/g)) {
		for (const c of m[2].matchAll(/"([a-z_]+)"/g)) keys.add(`plugin:${m[1]}|${c[1]}`);
	}
	return keys;
}

describe('command names', () => {
	const invoked = invokedNames();
	const commands = dispatcherNames();
	const plugins = grantedPluginKeys();

	it('reads the tables it checks against', () => {
		expect(commands.size).toBe(121);
		expect(plugins.has('plugin:store|get')).toBe(true);
		expect(invoked.size).toBeGreaterThan(30);
	});

	it('finds every invoked name in the dispatcher table or the grants', () => {
		const unknown = [...invoked]
			.filter(([name]) => !(name.startsWith('plugin:') ? plugins.has(name) : commands.has(name) || MAY_BE_MISSING.has(name)))
			.map(([name, file]) => `${name} (${file})`);
		expect(unknown).toEqual([]);
	});
});
