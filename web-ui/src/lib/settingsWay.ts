import { writable } from 'svelte/store';

export const COMPUTE_PATH = '/compute';
export const SETTINGS_PATH = '/settings';

/** Whether the settings page was entered from another page (so back returns there). */
export const enteredSettingsFromPage = writable(false);
