export interface TasksModelCall {
	name: string;
	args: any;
	headers?: Record<string, string>;
	body?: number[];
	/** Set for a call that came through the raw channel. */
	channel?: 'raw';
}
export interface TasksModel {
	log: TasksModelCall[];
	drafts: Map<string, { files: { sha256: string; size: number; mime: string; bytes: Uint8Array }[]; links: string[]; answer: string }>;
	texts: Record<string, string>;
	calls(name: string): TasksModelCall[];
	setLists(lists: unknown[]): void;
	reply(name: string, ...answers: unknown[]): void;
	setText(sha256: string, text: string): void;
	setShared(shared: { files?: unknown[]; links?: unknown[] }): void;
}
export function installTasksModel(target: object, script?: Record<string, unknown>): TasksModel;
