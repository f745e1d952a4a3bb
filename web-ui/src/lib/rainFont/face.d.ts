declare module 'virtual:rain-font' {
	/** The rain font's faces: a data URL each and the characters it covers. */
	export const faces: { url: string; unicodeRange: string }[];
}
