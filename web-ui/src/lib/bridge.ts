// The one door to the native side. The shell injects `window.__QUELVO_BRIDGE__`
// before any page script runs; tests inject a scripted stand-in of the same
// shape. Nothing else in the interface touches the transport.

export type EventHandler<T = unknown> = (payload: T) => void;

export interface InvokeOptions {
	/** Request headers; only raw-body commands use them. */
	headers?: Record<string, string>;
}

/** What the shell provides. `invoke` settles exactly once per call. */
export interface BridgeTransport {
	invoke(name: string, args: unknown, options?: InvokeOptions): Promise<unknown>;
	/** Registers a handler for one event name and answers its id. */
	listen(event: string, handler: EventHandler): number;
	unlisten(event: string, id: number): void;
}

declare global {
	interface Window {
		__QUELVO_BRIDGE__?: BridgeTransport;
	}
}

function transport(): BridgeTransport {
	const t = typeof window === 'undefined' ? undefined : window.__QUELVO_BRIDGE__;
	if (!t) throw new TypeError('native bridge unavailable');
	return t;
}

/**
 * Calls a named command (or `plugin:<name>|<command>`). Answers the command's
 * result; rejects with the command's error as the shell gives it (a text for
 * most commands, an object for the task commands).
 */
export async function invoke<T = unknown>(name: string, args: unknown = {}, options?: InvokeOptions): Promise<T> {
	return (await transport().invoke(name, args, options)) as T;
}

/** Listens to an application event; answers a function that stops listening. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void> {
	const t = transport();
	const id = t.listen(event, handler as EventHandler);
	let live = true;
	return () => {
		if (!live) return;
		live = false;
		t.unlisten(event, id);
	};
}

/** A text for any value a command rejected with. */
export function errorText(err: unknown): string {
	if (typeof err === 'string') return err;
	if (err instanceof Error) return err.message;
	if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
		return (err as { message: string }).message;
	}
	try {
		return JSON.stringify(err);
	} catch {
		return String(err);
	}
}
