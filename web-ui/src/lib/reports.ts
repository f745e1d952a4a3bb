import { invoke, errorText } from './bridge';
import { scrubBreadcrumb, scrubEvent } from './scrub';
import { baseUrls, DIST, RELEASE, REPORT_DSN } from './settings';

// Browser error reports. The report library loads only once the page is
// idle; until then errors are queued so none is lost, and everything that
// leaves is scrubbed first.

type Sentry = typeof import('@sentry/browser');

type Queued =
	| { kind: 'console'; args: unknown[] }
	| { kind: 'error'; error: unknown }
	| { kind: 'rejection'; reason: unknown }
	| { kind: 'capture'; error: unknown; context: Record<string, unknown> };

const MAX_QUEUED = 100;
let queue: Queued[] = [];
let removeHooks: (() => void) | null = null;
let sentry: Sentry | null = null;
let direct = false;

function enqueue(item: Queued): void {
	if (queue.length < MAX_QUEUED) queue.push(item);
}

/** Wraps console errors and listens for uncaught errors until the library takes over. */
export function installPreloadHooks(): void {
	if (removeHooks) return;
	const original = console.error;
	const wrapped = (...args: unknown[]) => {
		enqueue({ kind: 'console', args });
		original.apply(console, args);
	};
	console.error = wrapped;
	const onError = (e: ErrorEvent) => enqueue({ kind: 'error', error: e.error ?? e.message });
	const onRejection = (e: PromiseRejectionEvent) => enqueue({ kind: 'rejection', reason: e.reason });
	window.addEventListener('error', onError);
	window.addEventListener('unhandledrejection', onRejection);
	removeHooks = () => {
		if (console.error === wrapped) console.error = original;
		window.removeEventListener('error', onError);
		window.removeEventListener('unhandledrejection', onRejection);
		removeHooks = null;
	};
}

/** Number of events waiting for the library. */
export function queuedCount(): number {
	return queue.length;
}

/** Loads the library at the first idle moment after the document has loaded. */
export function scheduleReportSetup(load: () => Promise<Sentry> = () => import('@sentry/browser')): void {
	const start = () => void startReporting(load);
	const whenIdle = () => {
		if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(start, { timeout: 1000 });
		else setTimeout(start, 1000);
	};
	if (document.readyState === 'complete') whenIdle();
	else window.addEventListener('load', whenIdle, { once: true });
}

async function startReporting(load: () => Promise<Sentry>): Promise<void> {
	let lib: Sentry;
	try {
		lib = await load();
	} catch {
		removeHooks?.();
		queue = [];
		console.warn('[reports] the report library failed to load; browser reports are off');
		return;
	}
	removeHooks?.();
	try {
		init(lib);
		sentry = lib;
	} catch (err) {
		queue = [];
		console.warn('[reports] report set-up failed; browser reports are off:', err);
		return;
	}
	const pending = queue;
	queue = [];
	for (const item of pending) replay(lib, item);
}

function replay(lib: Sentry, item: Queued): void {
	switch (item.kind) {
		case 'console':
			lib.captureMessage(item.args.map((a) => (typeof a === 'string' ? a : errorText(a))).join(' '), {
				level: 'error',
				tags: { source: 'console' }
			});
			break;
		case 'error':
			lib.captureException(item.error, { mechanism: { type: 'onerror', handled: false } });
			break;
		case 'rejection':
			lib.captureException(item.reason, { mechanism: { type: 'onunhandledrejection', handled: false } });
			break;
		case 'capture':
			lib.captureException(item.error, { contexts: { page: item.context } });
			break;
	}
}

/** A command error that means the shell has no such command. */
export function isMissingCommand(err: unknown): boolean {
	if (err instanceof TypeError) return true;
	return /\b(not found|not allowed|unknown command)\b/i.test(errorText(err));
}

function makeTransport(lib: Sentry) {
	return (options: Parameters<Sentry['makeFetchTransport']>[0]) =>
		lib.createTransport(options, async (request) => {
			const body = typeof request.body === 'string' ? request.body : new TextDecoder().decode(request.body);
			if (!direct) {
				try {
					const status = await invoke<number>('telemetry_envelope_send', { url: options.url, body });
					return { statusCode: Number(status) };
				} catch (err) {
					if (!isMissingCommand(err)) throw err;
					direct = true;
				}
			}
			const res = await fetch(options.url, {
				method: 'POST',
				body: request.body as BodyInit,
				referrerPolicy: 'origin',
				headers: options.headers
			});
			return {
				statusCode: res.status,
				headers: {
					'x-sentry-rate-limits': res.headers.get('X-Sentry-Rate-Limits'),
					'retry-after': res.headers.get('Retry-After')
				}
			};
		});
}

/** Reports name addresses of the app's own origin as "app://". */
export function rewriteOwnOrigin(url: string, origin: string): string {
	return url.startsWith(origin) ? `app://${url.slice(origin.length).replace(/^\/+/, '')}` : url;
}

const COLLECTOR_HOST = new URL(baseUrls.collector).host;

function init(lib: Sentry): void {
	lib.init({
		dsn: REPORT_DSN,
		release: RELEASE,
		dist: DIST,
		environment: 'production',
		tracesSampleRate: 0,
		integrations: (defaults) => [...defaults, lib.captureConsoleIntegration({ levels: ['error'] })],
		transport: makeTransport(lib),
		// Room for the whole replay queue at once, with the session update each error brings.
		transportOptions: { bufferSize: 256 },
		beforeSend(event) {
			// A report about the collector being blocked would only be blocked again.
			if (typeof event.message === 'string' && event.message.startsWith('[csp] ') && event.message.includes(COLLECTOR_HOST)) {
				return null;
			}
			if (event.request?.url) event.request.url = rewriteOwnOrigin(event.request.url, location.origin);
			return scrubEvent(event);
		},
		beforeBreadcrumb(crumb) {
			return scrubBreadcrumb(crumb);
		}
	});
}

/** Reports an error with its page context; answers the event id once the library runs. */
export function captureError(error: unknown, context: Record<string, unknown>): string | undefined {
	if (sentry) return sentry.captureException(error, { contexts: { page: context } });
	enqueue({ kind: 'capture', error, context });
	return undefined;
}

/** A warning-level report with tags; dropped while the library is not running. */
export function reportWarning(what: string | Error, tags: Record<string, string>): void {
	if (!sentry) return;
	if (typeof what === 'string') sentry.captureMessage(what, { level: 'warning', tags });
	else sentry.captureException(what, { level: 'warning', tags });
}

/** Logs every blocked load and hands it to the shell, which may ignore it. */
export function installCspListener(): void {
	document.addEventListener('securitypolicyviolation', (e) => {
		const directive = e.effectiveDirective || e.violatedDirective || '?';
		const blocked = e.blockedURI || '?';
		console.error(`[csp] zablokowane (${directive}): ${blocked}`);
		const source = e.sourceFile ? `${e.sourceFile}:${e.lineNumber ?? 0}` : '?:0';
		invoke('telemetry_csp_violation', { directive, blockedUri: blocked, source }).catch(() => {});
	});
}
