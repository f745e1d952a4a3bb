import { invoke } from './bridge';

// The shell's settings store "store.json", shared with the native refresh
// loop. Opened once; every call waits for that one load.

const FILE = 'store.json';
let rid: Promise<number> | null = null;

function handle(): Promise<number> {
	if (!rid) {
		rid = invoke<number>('plugin:store|load', { path: FILE, options: { autoSave: true, defaults: {} } });
		// A failed load is forgotten so the next use tries again.
		rid.catch(() => {
			rid = null;
		});
	}
	return rid;
}

// Start loading as soon as the module is read.
try {
	void handle().catch(() => {});
} catch {
	rid = null;
}

export const settingsStore = {
	async get<T = unknown>(key: string): Promise<T | undefined> {
		const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: await handle(), key });
		return exists ? value : undefined;
	},
	async set(key: string, value: unknown): Promise<void> {
		await invoke('plugin:store|set', { rid: await handle(), key, value });
	},
	/** Sets every entry and removes every key of `remove` in one save of the file: all of it lands, or none. */
	async setMany(entries: [string, unknown][], remove: string[] = []): Promise<void> {
		await invoke('plugin:store|set_many', remove.length > 0 ? { rid: await handle(), entries, delete: remove } : { rid: await handle(), entries });
	},
	/** Removes every key in one save: all of them go, or none. */
	async deleteMany(keys: string[]): Promise<void> {
		await settingsStore.setMany([], keys);
	},
	async delete(key: string): Promise<boolean> {
		return await invoke<boolean>('plugin:store|delete', { rid: await handle(), key });
	},
	async keys(): Promise<string[]> {
		return await invoke<string[]>('plugin:store|keys', { rid: await handle() });
	},
	async entries(): Promise<[string, unknown][]> {
		return await invoke<[string, unknown][]>('plugin:store|entries', { rid: await handle() });
	},
	/** Empties the store, in memory and on disk. */
	async clear(): Promise<void> {
		await invoke('plugin:store|clear', { rid: await handle() });
	},
	async save(): Promise<void> {
		await invoke('plugin:store|save', { rid: await handle() });
	}
};
