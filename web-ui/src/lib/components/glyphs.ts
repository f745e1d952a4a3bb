// The interface's own line icons: 24-unit square drawings, stroke only.
// A few drawings sit in a tighter view box so they read at the same size.

export interface GlyphDrawing {
	paths: string[];
	viewBox?: string;
}

export const GLYPHS: Record<string, GlyphDrawing> = {
	alert: { paths: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M12 7.5v5.5', 'M12 16.5h.01'] },
	'arrow-left': { paths: ['M19 12H5', 'M11 6l-6 6l6 6'] },
	'arrow-right': { paths: ['M5 12h14', 'M13 6l6 6l-6 6'] },
	calendar: { paths: ['M4 6.5h16v13H4z', 'M4 10.5h16', 'M8.5 3.5v4', 'M15.5 3.5v4'], viewBox: '1 1 22 22' },
	check: { paths: ['M5 12.5l4.5 4.5L19 7.5'] },
	'chevron-down': { paths: ['M6 9l6 6l6-6'] },
	'chevron-left': { paths: ['M15 6l-6 6l6 6'] },
	'chevron-right': { paths: ['M9 6l6 6l-6 6'] },
	crop: { paths: ['M6 2.5V18h15.5', 'M2.5 6H18v15.5'], viewBox: '1 1 22 22' },
	'external-link': { paths: ['M14 4h6v6', 'M20 4l-9 9', 'M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5'] },
	'graduation-cap': { paths: ['M2.5 9.5L12 5l9.5 4.5L12 14z', 'M6.5 11.5v4.5c3 2.5 8 2.5 11 0v-4.5', 'M21.5 9.5v5'] },
	hash: { paths: ['M5 9h15', 'M4 15h15', 'M10 3.5L8 20.5', 'M16 3.5l-2 17'], viewBox: '1 1 22 22' },
	image: { paths: ['M4 4h16v16H4z', 'M8.5 10a1.5 1.5 0 1 0 0-3a1.5 1.5 0 1 0 0 3z', 'M20 15.5l-5-5L5 20'] },
	'image-plus': { paths: ['M20 12v8H4V4h8', 'M16 5h6', 'M19 2v6', 'M20 15.5l-5-5L5 20'] },
	inbox: { paths: ['M3 13l3-8h12l3 8v6H3z', 'M3 13h5l1.5 2.5h5L16 13h5'] },
	link: { paths: ['M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1.2 1.2', 'M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1.2-1.2'], viewBox: '1.5 1.5 21 21' },
	'list-checks': { paths: ['M3.5 6.5l1.5 1.5l3-3', 'M3.5 13.5l1.5 1.5l3-3', 'M11.5 7h9', 'M11.5 14h9', 'M11.5 20h9'], viewBox: '1 1 22 22' },
	'message-question': { paths: ['M4 4h16v12H9l-5 4z', 'M10 8.5a2 2 0 1 1 2.8 1.8c-.5.3-.8.7-.8 1.2', 'M12 13.5h.01'], viewBox: '1 1 22 22' },
	'messages-square': { paths: ['M3 3h12v9H8l-5 4z', 'M18 8h3v12l-4-3h-7v-3'], viewBox: '1 1 22 22' },
	paperclip: { paths: ['M20 11.5l-8.2 8.2a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8'] },
	refresh: { paths: ['M20 11a8 8 0 0 0-14.8-3.5', 'M4 4v4h4', 'M4 13a8 8 0 0 0 14.8 3.5', 'M20 20v-4h-4'] },
	'user-check': { paths: ['M10 11a4 4 0 1 0 0-8a4 4 0 1 0 0 8z', 'M3 21v-1a6 6 0 0 1 6-6h2', 'M15 18l2 2l4-4'], viewBox: '1 1 22 22' }
};
