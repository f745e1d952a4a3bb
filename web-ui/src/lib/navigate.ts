import { goto } from '$app/navigation';

/**
 * Moves to an address of the interface, replacing the current history entry
 * when asked. A move overtaken by a newer one is normal in a single page and
 * is not a failure; other failures are logged, never thrown.
 */
export async function navigate(path: string, replaceState = false): Promise<void> {
	try {
		await goto(path, { replaceState });
	} catch (err) {
		if (err instanceof Error && /navigation aborted|redirected/i.test(err.message)) return;
		console.warn(`[nav] navigation to ${path.split('?')[0]} did not complete:`, err);
	}
}
