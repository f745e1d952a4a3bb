// The loader words' timeline: which caption and long-wait status show, when
// one may replace another, and when the words have settled after ending.
// The component only draws what this says.

export type LoaderPhase = 'session' | 'environment' | 'setup' | 'repair';

export const PHASES: Record<LoaderPhase, { label: string; everyMs: number; statuses: Array<[number, string]>; captions: string[] }> = {
	session: {
		label: 'Establishing your session…',
		everyMs: 2500,
		statuses: [[8000, 'Still establishing your session…']],
		captions: [
			'Warming up the cache…',
			'Encrypting the hiss…',
			'Biting the bytes…',
			'Shedding expired cookies…',
			'Refreshing the tokens…',
			'Syncing the clocks…',
			'Getting it all in…',
			'Swallowing the backlog…',
			'Digesting the payload…'
		]
	},
	environment: {
		label: 'Starting your environment…',
		everyMs: 4000,
		statuses: [
			[45000, 'Still starting your environment…'],
			[75000, "This is taking longer than expected. We're still waiting for your environment to respond."]
		],
		captions: [
			'Rusting the Python…',
			'Scaling the scales…',
			'Compiling venom…',
			'Unzipping the skin…',
			'Spinning up the cluster…',
			'Molting the old build…',
			'Charming the scheduler…'
		]
	},
	setup: {
		label: 'Setting up your environment…',
		everyMs: 4000,
		statuses: [[30000, 'Still setting up your environment…']],
		captions: [
			'Basking on the GPU…',
			'Heating the server room…',
			'Garbage-collecting old skins…',
			'Squeezing the bottleneck…',
			'Coiling the cables…',
			'Sharpening the fangs…'
		]
	},
	repair: {
		label: 'Re-pairing this device…',
		everyMs: 4000,
		statuses: [[15000, 'Still trying to reconnect…']],
		captions: ['Forking the tongue…', 'Rotating the fangs…', 'Rebasing the scales…', 'Stashing the old skin…', 'Cloning the snake…']
	}
};

export const OUT_MS = 800;
export const IN_MS = 1000;
export const IN_DELAY_MS = 480;
export const STAND_MS = 1000;

/** A caption from the list, never the previous one when there is a choice. */
export function pickCaption(list: string[], previous: string | null, random: () => number = Math.random): string {
	const choices = list.length > 1 ? list.filter((c) => c !== previous) : list;
	return choices[Math.min(choices.length - 1, Math.floor(random() * choices.length))];
}

/** The latest long-wait status whose time has passed. */
export function statusAt(phase: LoaderPhase, elapsedMs: number): string | null {
	let out: string | null = null;
	for (const [from, text] of PHASES[phase].statuses) if (elapsedMs >= from) out = text;
	return out;
}

export interface LoaderView {
	caption: string | null;
	/** A leaving caption, while it drifts out. */
	leaving: string | null;
	status: string | null;
	/** The accessible status. */
	accessible: string;
	/** Bumped each time a caption starts arriving (for the animation key). */
	captionSerial: number;
}

export interface LoaderOptions {
	reducedMotion?: boolean;
	random?: () => number;
	now?: () => number;
	onChange(view: LoaderView): void;
	onSettled(): void;
}

/** One run of the words for a phase; `dispose` stops every timer. */
export class LoaderWordsModel {
	private phase: LoaderPhase = 'session';
	private since = 0;
	private caption: string | null = null;
	private leaving: string | null = null;
	private status: string | null = null;
	private captionArrived = 0;
	private statusArrived = 0;
	private serial = 0;
	private ending = false;
	private settledSent = false;
	private timers = new Set<ReturnType<typeof setTimeout>>();
	private readonly now: () => number;
	private readonly random: () => number;
	private readonly f: number;

	constructor(private readonly o: LoaderOptions) {
		this.now = o.now ?? Date.now;
		this.random = o.random ?? Math.random;
		this.f = o.reducedMotion ? 0 : 1;
	}

	private later(ms: number, fn: () => void): void {
		const t = setTimeout(() => {
			this.timers.delete(t);
			fn();
		}, Math.max(0, ms));
		this.timers.add(t);
	}

	private captionTimer: ReturnType<typeof setTimeout> | null = null;

	/** One pending caption step at a time. */
	private scheduleCaption(ms: number): void {
		if (this.captionTimer !== null) {
			clearTimeout(this.captionTimer);
			this.timers.delete(this.captionTimer);
		}
		const t = setTimeout(() => {
			this.timers.delete(t);
			this.captionTimer = null;
			this.nextCaption();
		}, Math.max(0, ms));
		this.captionTimer = t;
		this.timers.add(t);
	}

	private clear(): void {
		this.captionTimer = null;
		for (const t of this.timers) clearTimeout(t);
		this.timers.clear();
	}

	private emit(): void {
		this.o.onChange({
			caption: this.caption,
			leaving: this.leaving,
			status: this.status,
			accessible: this.status ?? PHASES[this.phase].label,
			captionSerial: this.serial
		});
	}

	/** Starts (or restarts for a new phase) at `since`. */
	start(phase: LoaderPhase, since: number = this.now()): void {
		this.clear();
		const first = this.caption === null;
		this.phase = phase;
		this.since = since;
		this.settledSent = false;
		const t = this.now();
		this.leaving = null;
		this.caption = pickCaption(PHASES[phase].captions, this.caption, this.random);
		this.serial++;
		this.captionArrived = t + this.f * (first ? IN_MS : IN_DELAY_MS + IN_MS);
		this.status = null;
		this.statusArrived = t;
		this.scheduleStatuses();
		this.emit();
		if (!this.ending) this.scheduleCaption(PHASES[phase].everyMs);
		else this.checkSettled();
	}

	private scheduleStatuses(): void {
		const elapsed = this.now() - this.since;
		const due = statusAt(this.phase, elapsed);
		if (due !== this.status) this.changeStatus(due);
		for (const [from] of PHASES[this.phase].statuses) {
			if (from > elapsed) this.later(from - elapsed, () => this.changeStatus(statusAt(this.phase, this.now() - this.since)));
		}
	}

	private changeStatus(text: string | null): void {
		const wait = this.statusArrived - this.now();
		if (wait > 0) {
			this.later(wait, () => this.changeStatus(text));
			return;
		}
		if (text === this.status) return;
		this.status = text;
		this.statusArrived = this.now() + this.f * IN_MS;
		this.emit();
		if (this.ending) this.checkSettled();
	}

	private nextCaption(): void {
		if (this.ending) return;
		const at = this.captionArrived + this.f * STAND_MS;
		if (at > this.now()) {
			this.scheduleCaption(at - this.now());
			return;
		}
		this.leaving = this.caption;
		this.caption = pickCaption(PHASES[this.phase].captions, this.caption, this.random);
		this.serial++;
		this.captionArrived = this.now() + this.f * (IN_DELAY_MS + IN_MS);
		this.emit();
		this.later(this.f * OUT_MS, () => {
			this.leaving = null;
			this.emit();
		});
		this.scheduleCaption(PHASES[this.phase].everyMs);
	}

	setEnding(ending: boolean): void {
		if (ending === this.ending) return;
		this.ending = ending;
		if (ending) this.checkSettled();
		else {
			this.settledSent = false;
			this.scheduleCaption(PHASES[this.phase].everyMs);
		}
	}

	private checkSettled(): void {
		if (!this.ending || this.settledSent) return;
		const at = Math.max(this.captionArrived, this.statusArrived) + this.f * STAND_MS;
		if (at > this.now()) {
			this.later(at - this.now(), () => this.checkSettled());
			return;
		}
		this.settledSent = true;
		this.o.onSettled();
	}

	dispose(): void {
		this.clear();
	}
}
