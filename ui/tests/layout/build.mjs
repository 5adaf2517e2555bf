// Builds the layout page (./index.html) into the folder given as the first argument, with the interface's own
// build settings and public files; the window's layout test serves it from the program's stored files.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const UI_ROOT = fileURLToPath(new URL('../..', import.meta.url));
const out = process.argv[2];
if (!out) throw new Error('usage: node tests/layout/build.mjs OUTPUT_FOLDER');

await build({
  configFile: join(UI_ROOT, 'vite.config.js'),
  root: join(UI_ROOT, 'tests/layout'),
  publicDir: join(UI_ROOT, 'public'),
  logLevel: 'warn',
  // The walkthrough video is asked of the page's own origin; the layout needs none of it.
  define: { __ZEL_MEDIA_ORIGIN__: JSON.stringify('') },
  build: { outDir: out, emptyOutDir: true },
});
