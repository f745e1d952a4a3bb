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
	/**
	 * The shell's raw channel, where it has one: an address that a command's
	 * name completes, taking a POST of raw bytes (or JSON arguments) and
	 * answering raw bytes (or JSON) without base64 in between.
	 */
	rawChannel?: string;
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

/** Whether the shell offers the raw channel (`invokeRaw`). */
export function hasRawChannel(): boolean {
	const t = typeof window === 'undefined' ? undefined : window.__QUELVO_BRIDGE__;
	return typeof t?.rawChannel === 'string' && t.rawChannel !== '';
}

export interface RawAnswer {
	/** The JSON answer, or the answer's bytes. */
	value: unknown;
	headers: Headers;
}

/** The header that marks a call of the page itself; the shell refuses calls without it. */
const RAW_MARK = 'x-quelvo-bridge';

/**
 * Calls a command through the raw channel: bytes go as the raw body (with
 * `headers`), anything else as JSON arguments. Answers the JSON answer or the
 * bytes with the answer's headers; rejects with the command's error as
 * `invoke` does.
 */
export async function invokeRaw(name: string, body: Uint8Array | object, headers: Record<string, string> = {}): Promise<RawAnswer> {
	const channel = transport().rawChannel;
	if (typeof channel !== 'string' || channel === '') throw new TypeError('the raw channel is unavailable');
	const bytes = body instanceof Uint8Array;
	const sent: Record<string, string> = { ...headers, [RAW_MARK]: '1', 'Content-Type': bytes ? 'application/octet-stream' : 'application/json' };
	let res: Response;
	try {
		res = await fetch(channel + encodeURIComponent(name), {
			method: 'POST',
			body: bytes ? (body as BodyInit) : JSON.stringify(body),
			headers: sent,
			cache: 'no-store'
		});
	} catch (err) {
		throw `the raw channel failed: ${errorText(err)}`;
	}
	const type = res.headers.get('Content-Type') ?? '';
	let value: unknown;
	try {
		value = type.startsWith('application/json') ? await res.json() : new Uint8Array(await res.arrayBuffer());
	} catch (err) {
		throw `the raw channel's answer could not be read: ${errorText(err)}`;
	}
	if (!res.ok) throw value instanceof Uint8Array ? `the raw channel answered ${res.status}` : value;
	return { value, headers: res.headers };
}
