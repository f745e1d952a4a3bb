// Node has no window or localStorage; the modules under test only need these two.
const g = globalThis as Record<string, unknown>;
g.window ??= globalThis;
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
