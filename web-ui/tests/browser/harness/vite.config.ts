import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
	root: here('.'),
	base: '/__harness/',
	plugins: [svelte()],
	resolve: { alias: { $lib: here('../../../src/lib') } },
	build: { outDir: here('../../../build-harness'), emptyOutDir: true, reportCompressedSize: false },
	logLevel: 'warn'
});
