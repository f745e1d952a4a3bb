import type { IncomingHttpHeaders } from 'node:http';

export interface ScriptedAnswer {
	status?: number;
	body?: unknown;
	/** Sent as it is, instead of `body` as JSON. */
	rawBody?: string;
	headers?: Record<string, string>;
	delayMs?: number;
	/** Never answered (until the server closes). */
	hang?: boolean;
	/** Decide per request, e.g. from its headers. */
	answer?: (req: Hit) => ScriptedAnswer;
}

export interface Hit {
	method: string;
	path: string;
	query: URLSearchParams;
	headers: IncomingHttpHeaders;
	body: unknown;
	/** The body's text as it arrived. */
	raw: string;
}

export interface StandInServer {
	url: string;
	port: number;
	hits: Hit[];
	script(path: string, answers: ScriptedAnswer[]): void;
	hitsOf(path: string): Hit[];
	reset(): void;
	close(): Promise<void>;
}

export function startStandInServer(options?: { port?: number }): Promise<StandInServer>;
