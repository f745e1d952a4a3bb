// Column pages: on a wide window a long list is cut into columns of one height, the first
// ending at the floor and the whole list fitting into `pages` columns.

export interface ColumnOptions {
	query: string;
	box?: string | null;
	item: string;
	floor: (el: HTMLElement) => number;
	pages?: number;
	card?: string;
	dropLine?: boolean;
	/** A heading beside the columns and the element whose top lines up with it. */
	besideHead?: { head: string; first: string };
}

/** One item as the plan reads it, positions relative to the container's top. */
export interface ColumnItem {
	at: number;
	foot: number;
	head: number;
	lead: number;
	/** Index into `cardTops`, or null outside any card. */
	card: number | null;
}

export interface ColumnGeometry {
	height: number;
	room: number;
	pages: number;
	items: ColumnItem[];
	cardTops: number[];
	/** Tops of the heading and of the `first` element, when they exist. */
	headTop: number | null;
	firstTop: number | null;
}

export interface ColumnPlan {
	pageHeight: number;
	/** `--column-lead`, or null when there is nothing to line up with. */
	lead: string | null;
	last: number;
}

const px = (v: string) => Number.parseFloat(v) || 0;

/** The distance between the lines of two consecutive rows, or null. */
export function rowPitch(items: ColumnItem[]): number | null {
	let pitch: number | null = null;
	for (let i = 1; i < items.length; i++) {
		// A card that starts here holds no earlier row: its padding is not a line.
		if (items[i].card !== null && items[i].card !== items[i - 1].card) continue;
		const d = items[i].at - items[i - 1].at;
		if (d > 0 && (pitch === null || d < pitch)) pitch = d;
	}
	return pitch;
}

/** The offset that puts a column's lines on the heading's: the reference's distance from the heading, modulo the pitch. */
export function columnLead(g: ColumnGeometry, pitch: number | null, c: number): string | null {
	if (g.headTop === null || pitch === null) return null;
	const card = g.items[c]?.card ?? null;
	const ref = card !== null ? g.cardTops[card] : g.firstTop;
	if (ref === null || ref === undefined) return null;
	const off = (((ref - g.headTop) % pitch) + pitch) % pitch;
	return (Math.round(off * 100) / 100).toFixed(2);
}

/**
 * Where the first column ends. `applyLead` sets the lead on the container and
 * answers its top padding then, which the page's style may take from it.
 */
export function planColumns(g: ColumnGeometry, applyLead: (lead: string | null) => number): ColumnPlan | null {
	const m = g.items;
	if (g.room <= 0 || g.height <= g.room || m.length === 0) return null;
	const k = Math.max(2, Math.round(g.pages));
	const fits = (ci: number, p: number): boolean => {
		const h = m[ci].at + m[ci].foot - p;
		let b = ci;
		for (let col = 2; col <= k; col++) {
			const s = m[b].head - m[b].lead;
			if (s + (g.height - m[b].at) <= h) return true;
			let run = -1;
			for (let j = b + 1; j < m.length; j++) {
				if (s + (m[j].at - m[b].at) + m[j].foot <= h) run = j;
				else break;
			}
			if (run < 0) return false;
			b = run;
		}
		return false;
	};
	let last = -1;
	m.forEach((x, i) => {
		if (x.at + x.foot <= g.room) last = i;
	});
	const choose = (p: number): number => {
		if (last >= 0 && fits(last, p)) return last;
		for (let j = Math.max(last, 0); j < m.length; j++) if (fits(j, p)) return j;
		return -1;
	};
	const pitch = g.headTop !== null ? rowPitch(m) : null;
	const from = Math.max(last, 0);
	let lead = columnLead(g, pitch, from);
	let chosen = choose(applyLead(lead));
	if (chosen >= 0 && m[chosen].card !== m[from].card) {
		lead = columnLead(g, pitch, chosen);
		chosen = choose(applyLead(lead));
	}
	if (chosen < 0) {
		applyLead(null);
		return null;
	}
	return { pageHeight: Math.ceil(m[chosen].at + m[chosen].foot), lead, last: chosen };
}

function find(el: HTMLElement, selector: string): HTMLElement | null {
	return el.querySelector<HTMLElement>(selector) ?? document.querySelector<HTMLElement>(selector);
}

/** One layout pass; exported for tests. */
export function layoutColumns(el: HTMLElement, opts: ColumnOptions, matches: boolean): void {
	const c = (opts.box ? el.querySelector<HTMLElement>(opts.box) : null) ?? el;
	c.style.removeProperty('--page-height');
	c.style.removeProperty('--column-lead');
	const items = Array.from(c.querySelectorAll<HTMLElement>(opts.item));
	for (const it of items) it.removeAttribute('data-column-top');
	if (!matches) return;
	const rect = c.getBoundingClientRect();
	const top = rect.top;
	const cards: HTMLElement[] = [];
	const measured: ColumnItem[] = items.map((it, i) => {
		const r = it.getBoundingClientRect();
		let foot = 0;
		let head = 0;
		const card = opts.card ? it.closest<HTMLElement>(opts.card) : null;
		const next = items[i + 1];
		if (card && next && card.contains(next)) {
			const cs = getComputedStyle(card);
			foot = px(cs.paddingBottom) + px(cs.borderBottomWidth);
			head = px(cs.paddingTop) + px(cs.borderTopWidth);
		}
		const lead = opts.dropLine && next ? px(getComputedStyle(next).borderTopWidth) : 0;
		let cardIndex: number | null = null;
		if (card) {
			cardIndex = cards.indexOf(card);
			if (cardIndex < 0) cardIndex = cards.push(card) - 1;
		}
		return { at: r.bottom - top, foot, head, lead, card: cardIndex };
	});
	const headEl = opts.besideHead ? find(el, opts.besideHead.head) : null;
	const firstEl = opts.besideHead ? find(el, opts.besideHead.first) : null;
	const geometry: ColumnGeometry = {
		height: rect.height,
		room: opts.floor(el) - (top + window.scrollY),
		pages: opts.pages ?? 2,
		items: measured,
		cardTops: cards.map((card) => card.getBoundingClientRect().top - top),
		headTop: headEl ? headEl.getBoundingClientRect().top - top : null,
		firstTop: firstEl ? firstEl.getBoundingClientRect().top - top : null
	};
	const plan = planColumns(geometry, (lead) => {
		if (lead === null) c.style.removeProperty('--column-lead');
		else c.style.setProperty('--column-lead', `${lead}px`);
		return px(getComputedStyle(c).paddingTop);
	});
	if (!plan) return;
	c.style.setProperty('--page-height', `${plan.pageHeight}px`);
	for (let round = 0; round < 4; round++) {
		let changed = false;
		let prevRight: number | null = null;
		for (const it of items) {
			const r = it.getBoundingClientRect();
			if (r.height === 0) continue;
			const starts = prevRight !== null && r.left > prevRight - 1;
			if (starts !== it.hasAttribute('data-column-top')) {
				changed = true;
				if (starts) it.setAttribute('data-column-top', '');
				else it.removeAttribute('data-column-top');
			}
			prevRight = r.right;
		}
		if (!changed) break;
	}
}

export function paginateColumns(el: HTMLElement, options: ColumnOptions) {
	if (typeof ResizeObserver === 'undefined' || typeof MutationObserver === 'undefined') return { update() {}, destroy() {} };
	let opts = options;
	let mq = window.matchMedia(opts.query);
	let frame = 0;
	const schedule = () => {
		if (frame) cancelAnimationFrame(frame);
		frame = requestAnimationFrame(() => {
			frame = 0;
			layoutColumns(el, opts, mq.matches);
		});
	};
	const sizes = new ResizeObserver(schedule);
	sizes.observe(el);
	sizes.observe(document.body);
	const changes = new MutationObserver(schedule);
	changes.observe(el, { childList: true, subtree: true });
	mq.addEventListener('change', schedule);
	window.addEventListener('resize', schedule);
	schedule();
	return {
		update(next: ColumnOptions) {
			if (next.query !== opts.query) {
				mq.removeEventListener('change', schedule);
				mq = window.matchMedia(next.query);
				mq.addEventListener('change', schedule);
			}
			opts = next;
			schedule();
		},
		destroy() {
			if (frame) cancelAnimationFrame(frame);
			sizes.disconnect();
			changes.disconnect();
			mq.removeEventListener('change', schedule);
			window.removeEventListener('resize', schedule);
			layoutColumns(el, opts, false);
		}
	};
}
