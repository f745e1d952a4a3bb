import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

const out = process.env.QUELVO_WEB_UI_OUT || 'build';
const kitDir = process.env.QUELVO_WEB_UI_KIT_DIR || '.svelte-kit';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// The shell embeds this folder; every unknown path falls back to index.html.
		// The application's build writes it into its own build tree.
		adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
		// Installs are replaced whole; the router only needs to notice a newer stamp.
		version: { pollInterval: 0 },
		outDir: kitDir
	}
};

export default config;
