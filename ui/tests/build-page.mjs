// Builds a page for the launcher's window other than the product's, with the interface's own build settings and
// public files, into the folder given; a probe or the demo serves it from the program's stored files.
//   node tests/build-page.mjs layout OUT   the layout page (tests/layout): the root view behind the fake core
//   node tests/build-page.mjs demo OUT     the interface itself, asking the origin the demo launcher hands
//                                          the page (globalThis.zelDemoMediaOrigin) for the walkthrough video,
//                                          with the interface tests' stand-in captions and poster beside it
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { placeStandInMedia } from './fixtures/media/stand-ins.mjs';

const UI_ROOT = fileURLToPath(new URL('..', import.meta.url));
const ROOTS = { layout: join(UI_ROOT, 'tests/layout'), demo: UI_ROOT };
// Where each page asks for the walkthrough video: the layout page needs none (its own origin); the demo's comes
// with the demo launcher's values.
const MEDIA_ORIGINS = { layout: JSON.stringify(''), demo: '(globalThis.zelDemoMediaOrigin ?? "")' };
const [page, out] = process.argv.slice(2);
if (!ROOTS[page] || !out) throw new Error('usage: node tests/build-page.mjs layout|demo OUTPUT_FOLDER');

await build({
  configFile: join(UI_ROOT, 'vite.config.js'),
  root: ROOTS[page],
  publicDir: join(UI_ROOT, 'public'),
  logLevel: 'warn',
  define: { __ZEL_MEDIA_ORIGIN__: MEDIA_ORIGINS[page] },
  build: { outDir: out, emptyOutDir: true },
});
if (page === 'demo') await placeStandInMedia(out, { clip: false });
