import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { gpuTable } from './src/lib/gpu/buildTable.js';
import { rainFont } from './src/lib/rainFont/buildFont.js';

export default defineConfig({
	plugins: [sveltekit(), gpuTable(new URL('./src/lib/gpu/renderers.tsv', import.meta.url).pathname), rainFont()],
	build: { reportCompressedSize: false },
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node',
		setupFiles: ['tests/support/unitSetup.ts'],
		restoreMocks: true
	}
});
