import { writable } from 'svelte/store';

/** "reconnecting" while a token refresh runs. */
export const authStatus = writable<'idle' | 'reconnecting'>('idle');
