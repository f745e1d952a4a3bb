import { writable } from 'svelte/store';

export type ToastType = 'info' | 'success' | 'warning' | 'error';

export interface Toast {
	id: string;
	message: string;
	type: ToastType;
	/** Milliseconds; 0 keeps the toast until it is dismissed. */
	duration: number;
}

let counter = 0;
const list = writable<Toast[]>([]);

export const toasts = {
	subscribe: list.subscribe,

	/** Answers the new toast's id; a positive duration removes it when it ends. */
	show(message: string, type: ToastType = 'info', duration = 3000): string {
		const id = String(counter++);
		list.update((all) => [...all, { id, message, type, duration }]);
		if (duration > 0) setTimeout(() => toasts.dismiss(id), duration);
		return id;
	},

	dismiss(id: string): void {
		list.update((all) => all.filter((t) => t.id !== id));
	},

	clear(): void {
		list.set([]);
	}
};
