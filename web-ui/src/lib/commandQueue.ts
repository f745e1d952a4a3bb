import { invoke } from './bridge';
import { warn as logWarn } from './log';

// Session, bootstrap, registration and teardown commands run one at a time,
// spaced out, so the native side never sees them interleave.

const SETTLE_BEFORE_MS = 100;
const TIMEOUT_MS = 15000;
const RETRY_WAIT_MS = 500;
const SETTLE_AFTER_MS = 50;
const MAX_RETRIES = 3;

type Call = (name: string, args: unknown) => Promise<unknown>;

interface Entry {
	name: string;
	args: unknown;
	attempts: number;
	resolve: (value: unknown) => void;
	reject: (reason: unknown) => void;
}

class TimedOut extends Error {}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class CommandQueue {
	private readonly entries: Entry[] = [];
	private running = false;

	constructor(private readonly call: Call = (name, args) => invoke(name, args)) {}

	/** Answers the command's result, or fails with its error or the time-out text. */
	enqueue<T = unknown>(name: string, args: unknown = {}): Promise<T> {
		return new Promise<T>((resolve, reject) => {
			this.entries.push({ name, args, attempts: 0, resolve: resolve as (v: unknown) => void, reject });
			if (!this.running) void this.drain();
		});
	}

	private async drain(): Promise<void> {
		this.running = true;
		try {
			while (this.entries.length > 0) {
				const entry = this.entries.shift()!;
				await this.attempt(entry);
				await sleep(SETTLE_AFTER_MS);
			}
		} finally {
			this.running = false;
		}
	}

	private async attempt(entry: Entry): Promise<void> {
		await sleep(SETTLE_BEFORE_MS);
		entry.attempts += 1;
		let timer: ReturnType<typeof setTimeout> | undefined;
		const deadline = new Promise<never>((_, reject) => {
			timer = setTimeout(() => reject(new TimedOut()), TIMEOUT_MS);
		});
		try {
			const result = await Promise.race([Promise.resolve().then(() => this.call(entry.name, entry.args)), deadline]);
			entry.resolve(result);
		} catch (err) {
			if (err instanceof TimedOut) {
				// The native side may still be working on it; sending it again could run it twice.
				const text = `Command ${entry.name} timed out after ${TIMEOUT_MS}ms`;
				console.warn(`[queue] ${entry.name} did not answer in time`);
				logWarn(`[queue] ${entry.name} did not answer in time`);
				entry.reject(new Error(text));
			} else if (entry.attempts <= MAX_RETRIES) {
				this.entries.unshift(entry);
				await sleep(RETRY_WAIT_MS);
			} else {
				entry.reject(err);
			}
		} finally {
			clearTimeout(timer);
		}
	}
}

/** The interface's one queue. */
export const commandQueue = new CommandQueue();
