import { invoke } from './bridge';
import { baseUrls } from './settings';

/** Opens the web app (or a full address) in the person's browser; never throws. */
export async function openWebApp(path = ''): Promise<void> {
	const url = path.startsWith('http') ? path : `${baseUrls.webApp}${path === '' || path.startsWith('/') ? path : `/${path}`}`;
	try {
		await invoke('plugin:opener|open_url', { url, with: undefined });
	} catch (err) {
		console.warn('openWebApp failed:', err);
	}
}
