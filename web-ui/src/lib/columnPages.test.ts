import { describe, expect, it } from 'vitest';
import { columnLead, planColumns, rowPitch, type ColumnGeometry, type ColumnItem } from './columnPages';

// Rows by their bottoms, relative to the list's top; `cards` gives each row's card.
const rows = (bottoms: number[], cards?: (number | null)[], pad = 0): ColumnItem[] =>
	bottoms.map((at, i) => {
		const card = cards?.[i] ?? null;
		const inner = card !== null && cards?.[i + 1] === card;
		return { at, foot: inner ? pad : 0, head: inner ? pad : 0, lead: 0, card };
	});

const geometry = (over: Partial<ColumnGeometry>): ColumnGeometry => ({
	height: 500,
	room: 260,
	pages: 2,
	items: rows([50, 100, 150, 200, 250, 300, 350, 400, 450, 500]),
	cardTops: [],
	headTop: null,
	firstTop: null,
	...over
});

const noPadding = () => 0;

describe('where the first column ends', () => {
	it.each([
		['the list fits above the floor', { room: 600 }, null],
		['the floor is at or above the list', { room: 0 }, null],
		['an empty list', { items: [], height: 600 }, null],
		['the first column ends at the floor and the rest fills the second', {}, 250],
		// At the floor (200) the rest (300) does not fit one more column of 200.
		['the first column grows until the rest fits', { room: 200 }, 250],
		['three columns take a shorter first one', { room: 200, pages: 3 }, 200],
		['pages below 2 count as 2', { room: 200, pages: 1 }, 250],
		// Inner rows count the card's padding (10) below them and above the next column.
		['a card split at a column end', { height: 270, room: 125, items: rows([60, 110, 160, 210, 260], [0, 0, 0, 0, 0], 10) }, 170],
		['the same rows outside a card', { height: 270, room: 125, items: rows([60, 110, 160, 210, 260]) }, 160]
	])('%s', (_name, over, pageHeight) => {
		expect(planColumns(geometry(over), noPadding)?.pageHeight ?? null).toBe(pageHeight);
	});

	it('sets no height when no first column works', () => {
		const set: (string | null)[] = [];
		expect(planColumns(geometry({}), (lead) => (set.push(lead), 1000))).toBeNull();
		expect(set.at(-1)).toBeNull();
	});
});

describe('the lines of the columns beside a heading', () => {
	it.each([
		['even rows', rows([40, 80, 120]), 40],
		['the smallest step between rows', rows([40, 90, 120, 170]), 30],
		// 80 → 130 crosses into the next card: its padding is no line.
		['a step into the next card is left out', rows([40, 80, 130, 170], [0, 0, 1, 1]), 40],
		['rows outside cards after a card count', rows([40, 80, 100], [0, 0, null]), 20],
		['one row', rows([40]), null]
	])('pitch of %s', (_name, items, pitch) => {
		expect(rowPitch(items)).toBe(pitch);
	});

	const g = geometry({ items: rows([40, 80, 130, 170], [null, null, 1, 1]), cardTops: [0, 90], headTop: -25, firstTop: 0 });
	it.each([
		['the first element, outside cards', g, 0, '25.00'],
		["the row's own card", g, 2, '35.00'],
		['a heading below the reference, modulo upwards', { ...g, headTop: 10.004 }, 0, '30.00'],
		['rounded to two decimals', { ...g, headTop: -1.23456 }, 0, '1.23'],
		['no heading', { ...g, headTop: null }, 0, null],
		['no reference', { ...g, firstTop: null }, 0, null]
	])('lead from %s', (_name, geo, c, lead) => {
		expect(columnLead(geo, 40, c)).toBe(lead);
	});

	it('has no lead without a pitch', () => {
		expect(columnLead(g, null, 0)).toBeNull();
	});

	// Card A (top 0) holds two rows, card B (top 90) five; the heading is 25 px
	// above the list and rows are 40 px apart.
	const twoCards = (height: number) =>
		geometry({
			height,
			room: 85,
			items: rows([40, 80, 130, 170, 210, 250, 290], [0, 0, 1, 1, 1, 1, 1]),
			cardTops: [0, 90],
			headTop: -25,
			firstTop: 0
		});

	it('aligns again when the first column ends in another card', () => {
		const set: (string | null)[] = [];
		const plan = planColumns(twoCards(300), (lead) => (set.push(lead), 0));
		expect(set).toEqual(['25.00', '35.00']);
		expect(plan).toEqual({ pageHeight: 170, lead: '35.00', last: 3 });
	});

	it("chooses again with the padding the new lead gives", () => {
		// The style takes its top padding from the lead: 35 px more shortens
		// the column, so the rest (140) no longer fits behind row 3.
		expect(planColumns(twoCards(310), noPadding)).toEqual({ pageHeight: 170, lead: '35.00', last: 3 });
		expect(planColumns(twoCards(310), (lead) => Number(lead ?? 0))).toEqual({ pageHeight: 210, lead: '35.00', last: 4 });
	});

	it('sets no lead without a heading', () => {
		const set: (string | null)[] = [];
		const plan = planColumns({ ...twoCards(300), headTop: null }, (lead) => (set.push(lead), 0));
		expect(plan?.lead).toBeNull();
		expect(set.every((l) => l === null)).toBe(true);
	});
});
