import type { ConnectionState } from './connectionState';

// Words and choices of the app layout's bars, kept apart from the drawing.

export interface TabEntry {
	name: string;
	key: 'nodes' | 'compute' | 'tasks';
	path: string;
	extraPaths: string[];
	desktop: boolean;
}

export const TABS: TabEntry[] = [
	{ name: 'Devices', key: 'nodes', path: '/nodes', extraPaths: ['/workers-activity'], desktop: false },
	{ name: 'Run node', key: 'compute', path: '/compute', extraPaths: [], desktop: true },
	{ name: 'Tasks', key: 'tasks', path: '/tasks', extraPaths: [], desktop: true }
];

export const tabsFor = (desktop: boolean) => TABS.filter((t) => !desktop || t.desktop);

/** The first entry whose path (or an extra path) is the current path or prefixes it at a "/". */
export function activeTab(tabs: TabEntry[], path: string): TabEntry | null {
	const under = (p: string) => path === p || path.startsWith(`${p}/`);
	return tabs.find((t) => under(t.path) || t.extraPaths.some(under)) ?? null;
}

/** The badge's count: empty for 0, "99999+" above 99,999. */
export function badgeText(count: number): string {
	if (!count || count <= 0) return '';
	return count > 99_999 ? '99999+' : String(count);
}

export function tabAccessibleName(name: string, badge: boolean, count: number): string {
	if (!badge) return name;
	if (count > 0) return `${name}, ${count} new ${count === 1 ? 'task' : 'tasks'} available`;
	return `${name}, new task available`;
}

const hasWords = (s: string | null | undefined): s is string => typeof s === 'string' && s.trim() !== '';

export function linkStatusWords(state: ConnectionState, pauseLabel: string | null, ownershipLabel: string | null): string {
	switch (state) {
		case 'paused':
			return hasWords(pauseLabel) ? pauseLabel : 'Paused';
		case 'connected':
			return hasWords(pauseLabel) ? pauseLabel : 'Connected to mother node';
		case 'disconnected':
			return hasWords(ownershipLabel) ? ownershipLabel : 'Disconnected';
		case 'reconnecting':
			return 'Reconnecting…';
		case 'standalone':
			return 'Standalone node';
	}
}

/** The link button's name: the words and the device-spec words joined by ". ", each without its final period. */
export function linkAccessibleName(words: string, specWords: string[]): string {
	return [words, ...specWords]
		.map((w) => w.replace(/\.$/, ''))
		.filter((w) => w !== '')
		.join('. ');
}
