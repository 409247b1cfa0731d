import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The build tree passes its own output folder; a plain `vite build` writes dist/.
const outDir = process.env.LUMBREL_UI_OUT ?? 'dist';

export default defineConfig({
  plugins: [svelte()],
  base: '/',
  // Tests mount components in jsdom, so they need Svelte's browser build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir,
    emptyOutDir: true,
    // Every file is a separate embedded asset: the picture must stay a file, not a data URL.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    // Each test waits on what the page shows; the limit is only a guard against a hang.
    // The first test of a file also loads the page's modules, which on a busy machine
    // takes longer than the default 5 s.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
