import { webcrypto } from 'node:crypto';

// Node has no window or localStorage; the modules under test only need these two.
const g = globalThis as Record<string, unknown>;
g.window ??= globalThis;
// The web view has Web Crypto as a global; Node.js 18 keeps it in node:crypto only.
if (!g.crypto) Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true, writable: true });
if (!g.localStorage) {
	const data = new Map<string, string>();
	g.localStorage = {
		getItem: (k: string) => (data.has(k) ? data.get(k)! : null),
		setItem: (k: string, v: string) => void data.set(k, String(v)),
		removeItem: (k: string) => void data.delete(k),
		clear: () => data.clear(),
		key: (i: number) => Array.from(data.keys())[i] ?? null,
		get length() {
			return data.size;
		}
	};
}
