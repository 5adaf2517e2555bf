import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vite';
import { errorCataloguePlugin } from '../tools/error-catalogue.mjs';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  plugins: [svelte(), errorCataloguePlugin()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page's policy admits no inline fonts or scripts; every asset stays a file of its own.
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  test: {
    projects: [
      {
        extends: true,
        plugins: [svelteTesting()],
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: ['tests/unit/**/*.test.js'],
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['tests/browser/**/*.test.js'],
          globalSetup: [here('./tests/browser/global-setup.js')],
          testTimeout: 30000,
          hookTimeout: 60000,
        },
      },
    ],
  },
});
