export type IgnoreReason = 'duplicate-delivery' | 'unparseable' | 'not-a-pair-url' | 'no-code' | 'code-already-spent';

export type PairingDecision =
	| { action: 'ignore'; reason: IgnoreReason }
	| { action: 'repair'; code: string }
	| { action: 'pair'; code: string };

export interface PairingFacts {
	authed: boolean;
	deliveredBefore: boolean;
	codeSpent: (code: string) => boolean;
}

/** What to do with one `quelvo://pair?code=…` link. */
export function decidePairingDeeplink(link: string, facts: PairingFacts): PairingDecision {
	if (facts.deliveredBefore) return { action: 'ignore', reason: 'duplicate-delivery' };
	let url: URL;
	try {
		url = new URL(link);
	} catch {
		return { action: 'ignore', reason: 'unparseable' };
	}
	if (url.protocol !== 'quelvo:' || url.hostname !== 'pair') return { action: 'ignore', reason: 'not-a-pair-url' };
	const code = url.searchParams.get('code');
	if (!code) return { action: 'ignore', reason: 'no-code' };
	if (facts.codeSpent(code)) return { action: 'ignore', reason: 'code-already-spent' };
	return facts.authed ? { action: 'repair', code } : { action: 'pair', code };
}
