import { readable } from 'svelte/store';

// This device's connection state, as the status bar reads it. The presence
// readings that decide it arrive with the compute pages; until then a node
// that does not run reads disconnected.

export type ConnectionState = 'reconnecting' | 'paused' | 'standalone' | 'connected' | 'disconnected';

export const connectionState = readable<ConnectionState>('disconnected');
