import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [sveltekit()],
	build: { reportCompressedSize: false },
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node',
		setupFiles: ['tests/support/unitSetup.ts'],
		restoreMocks: true
	}
});
