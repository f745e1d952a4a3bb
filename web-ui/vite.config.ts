import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { gpuTable } from './src/lib/gpu/buildTable.js';

export default defineConfig({
	plugins: [sveltekit(), gpuTable(new URL('./src/lib/gpu/renderers.tsv', import.meta.url).pathname)],
	build: { reportCompressedSize: false },
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node',
		setupFiles: ['tests/support/unitSetup.ts'],
		restoreMocks: true
	}
});
