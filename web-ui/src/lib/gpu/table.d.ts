declare module 'virtual:gpu-table' {
	/** FNV-1a 64 of a raw renderer text, as 16 hex digits, to [index into shortNames]. */
	export const hashIndex: Record<string, [number]>;
	export const shortNames: string[];
}
