import { readable, writable } from 'svelte/store';

// The tasks store's interface as the app layout and the consent gate use it.
// The store itself (polling, offers, assignments) arrives with the tasks
// pages; until then the tab is not live and no list is held.

export interface TasksList {
	active?: Array<{ assignment_id: string }>;
	[field: string]: unknown;
}

export const tasksTabLive = readable(false);
export const showTasksDot = readable(false);
export const tasksOfferCount = readable(0);
export const tasksList = writable<TasksList | null>(null);
export const tasksOff = writable(false);

export function setTasksOff(off: boolean): void {
	tasksOff.set(off);
}
export function startTasksPolling(): void {}
export function stopTasksPolling(): void {}
export async function refreshTasks(_options: { manual?: boolean } = {}): Promise<void> {}
export async function releaseTask(_assignmentId: string): Promise<void> {}
/** Whether the application's tasks client is configured. */
export async function tasksConfigured(): Promise<boolean> {
	return false;
}
/** Opens the tasks dialog of the list page. */
export function enterTasksDialog(): void {}
