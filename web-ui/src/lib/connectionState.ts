import { derived } from 'svelte/store';
import { authStatus } from './authStatus';
import { computeIsPaused, computeIsRunning, computeYielded } from './computeLifecycle';
import { appStore } from './sessionStore';

// This device's connection state, as the status bar and the device pages read it.

export type ConnectionState = 'reconnecting' | 'paused' | 'standalone' | 'connected' | 'disconnected';

export function connectionStateOf(auth: string, paused: boolean, yielded: boolean, running: boolean, poolWorker: boolean): ConnectionState {
	if (auth === 'reconnecting') return 'reconnecting';
	if (paused || yielded) return 'paused';
	if (running || yielded) return poolWorker ? 'standalone' : 'connected';
	return 'disconnected';
}

export const connectionState = derived(
	[authStatus, computeIsPaused, computeYielded, computeIsRunning, appStore],
	([auth, paused, yielded, running, store]) => connectionStateOf(auth, paused, yielded, running, store['compute.isPoolWorker'] === true)
);
