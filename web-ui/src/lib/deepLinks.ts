import { getItem, ACCESS_TOKEN_KEY } from './sessionStore';
import { decidePairingDeeplink } from './pairingDeeplink';
import { pendingPairingCode, wasCodeConsumed } from './pairingHandoff';
import { info as logInfo } from './log';

/** Handles lists of deep links; each link is acted on once for the life of the page. */
export function createDeepLinkHandler(navigate: (path: string) => Promise<void>) {
	const handled = new Set<string>();

	return async function handle(links: string[]): Promise<void> {
		console.info(`[deeplink] handler entered, ${links.length} url(s)`);
		let authed = false;
		try {
			const token = await getItem<string>(ACCESS_TOKEN_KEY);
			authed = typeof token === 'string' && token !== '';
		} catch {
			authed = false;
		}
		for (const link of links) {
			try {
				const decision = decidePairingDeeplink(link, {
					authed,
					deliveredBefore: handled.has(link),
					codeSpent: wasCodeConsumed
				});
				handled.add(link);
				if (decision.action === 'ignore') {
					console.info(`[deeplink] ignored: ${decision.reason}`);
					logInfo(`[deeplink] ignored: ${decision.reason}`);
					continue;
				}
				if (decision.action === 'repair') {
					console.info('[deeplink] paired device — routing to the re-pair dialog');
					await navigate(`/compute?repair=${encodeURIComponent(decision.code)}`);
					return;
				}
				pendingPairingCode.set(decision.code);
				console.info('[deeplink] code handed to store, navigating to pair');
				await navigate('/onboarding/pair');
				return;
			} catch (err) {
				// The link may carry a code: it is not written out.
				console.warn('[deeplink] could not handle url:', link.split('?')[0], err);
			}
		}
	};
}
