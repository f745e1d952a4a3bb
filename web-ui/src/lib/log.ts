import { invoke } from './bridge';

// Forwards one entry to the native log. Callers never wait on it and never
// see its failures: losing a log line must not change what the page does.

export interface LogOptions {
	file?: string;
	line?: number;
	keyValues?: Record<string, string | undefined>;
}

const LEVELS = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;
type Level = keyof typeof LEVELS;

const CHROME_FRAME = /^\s*at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?\s*$/;
const WEBKIT_FRAME = /^(?:(.*?)@)?(.+?):(\d+):(\d+)$/;

/** "<function>@<file>:<line>:<column>" of the frame `depth` frames above the caller of this module. */
export function callerLocation(stack: string | undefined, depth: number): string | undefined {
	if (!stack) return undefined;
	const frames = stack
		.split('\n')
		.map((l) => l.trim())
		.filter((l) => l.startsWith('at ') || WEBKIT_FRAME.test(l));
	const frame = frames[depth];
	if (!frame) return undefined;
	const m = frame.startsWith('at ') ? CHROME_FRAME.exec(frame) : WEBKIT_FRAME.exec(frame);
	if (!m) return undefined;
	const fn = m[1] && m[1].trim() !== '' ? m[1].trim() : '<anonymous>';
	return `${fn}@${m[2]}:${m[3]}:${m[4]}`;
}

function forward(level: Level, message: string, options: LogOptions = {}): void {
	// Frames: forward, the level function, its caller.
	const location = callerLocation(new Error().stack, 2);
	try {
		invoke('plugin:log|log', {
			level: LEVELS[level],
			message,
			location,
			file: options.file,
			line: options.line,
			keyValues: options.keyValues
		}).catch(() => {});
	} catch {
		// no bridge: nothing to forward to
	}
}

export const trace = (message: string, options?: LogOptions) => forward('trace', message, options);
export const debug = (message: string, options?: LogOptions) => forward('debug', message, options);
export const info = (message: string, options?: LogOptions) => forward('info', message, options);
export const warn = (message: string, options?: LogOptions) => forward('warn', message, options);
export const error = (message: string, options?: LogOptions) => forward('error', message, options);
