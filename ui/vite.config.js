import { readFileSync, realpathSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig, searchForWorkspaceRoot } from 'vite';
import { errorCataloguePlugin } from '../tools/error-catalogue.mjs';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

// The launcher's version has one source, the project line of the top-level CMakeLists.txt;
// the interface gets it as __ZEL_VERSION__ (see src/lib/version.js).
function launcherVersion() {
  const text = readFileSync(here('../CMakeLists.txt'), 'utf8');
  const match = /^project\(\s*\S+\s+VERSION\s+(\d+\.\d+\.\d+)[\s)]/m.exec(text);
  if (!match) throw new Error('the top-level CMakeLists.txt names no project version');
  return match[1];
}

// The walkthrough video's origin and path, from the same constants the core's content security policy is built
// from (the host is one of the product configuration's maker values), so the page asks for exactly the address
// the policy admits.
function walkthroughAddress() {
  const constant = (file, name) => {
    const match = new RegExp(`${name}\\s*=\\s*"([^"]+)"`).exec(readFileSync(here(`../config/${file}`), 'utf8'));
    if (!match) throw new Error(`config/${file} names no ${name}`);
    return match[1];
  };
  return {
    origin: `https://${constant('maker_values.h', 'kMediaHost')}`,
    path: constant('app_config.h', 'kWalkthroughVideoPath'),
  };
}

const walkthrough = walkthroughAddress();

// The fonts the first frame draws with are asked for from the document's head, so they arrive while the page's
// script runs; otherwise the first layout finds them, and the text changes when they come after it. That is the
// interface font and the brand font (the title bar's word mark, the sign-in form's headings), each in both of the
// page's scripts (Latin and Cyrillic); the rarer extended subsets come on demand.
function isFirstFrameFont(file) {
  const name = file.slice(file.lastIndexOf('/') + 1);
  return name.endsWith('.woff2') && !name.includes('-ext-');
}

function preloadFonts() {
  return {
    name: 'zel-preload-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, context) {
        return Object.keys(context.bundle ?? {})
          .filter(isFirstFrameFont)
          .sort()
          .map((file) => ({
            tag: 'link',
            attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: true, href: `/${file}` },
            injectTo: 'head',
          }));
      },
    },
  };
}

// The launcher's page carries its first style sheet in its head (the policy admits inline styles; inline scripts
// only by their hash): one response fewer before the first frame, and the styles stand as soon as the document is
// parsed. The file itself is left out of the output unless something else of the same build still names it
// (another page, or a script that loads it with a shared chunk).
function inlineFirstStyleSheet() {
  const inlined = new Set();
  const linkOf = /<link rel="stylesheet"(?: crossorigin)? href="\/([^"]+\.css)">/g;
  return {
    name: 'zel-inline-first-style-sheet',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        if (context.path !== '/index.html') return html;
        return html.replace(linkOf, (link, file) => {
          const asset = context.bundle?.[file];
          const text = typeof asset?.source === 'string' ? asset.source : null;
          if (text === null || /<\/style/i.test(text)) return link;
          inlined.add(file);
          return `<style>${text}</style>`;
        });
      },
    },
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        // Scripts and text assets (pages, style sheets) can name the file; fonts and images cannot.
        const texts = Object.values(bundle)
          .map((item) => (item.type === 'chunk' ? item.code : item.source))
          .filter((text) => typeof text === 'string');
        for (const file of inlined) {
          const name = file.slice(file.lastIndexOf('/') + 1);
          if (!texts.some((text) => text.includes(name))) delete bundle[file];
        }
      },
    },
  };
}

// The folders the test server may serve: this checkout, and its packages where node_modules is a link to another
// checkout's (dev.sh leaves such a link as it is); the test set-up files are loaded from there.
function servedFolders() {
  const folders = [searchForWorkspaceRoot(here('.'))];
  try {
    folders.push(realpathSync(here('./node_modules')));
  } catch {
    // No packages yet: nothing else to serve.
  }
  return folders;
}

export default defineConfig({
  server: { fs: { allow: servedFolders() } },
  plugins: [svelte(), errorCataloguePlugin(), preloadFonts(), inlineFirstStyleSheet()],
  define: {
    __ZEL_VERSION__: JSON.stringify(launcherVersion()),
    __ZEL_MEDIA_ORIGIN__: JSON.stringify(walkthrough.origin),
    __ZEL_WALKTHROUGH_PATH__: JSON.stringify(walkthrough.path),
  },
  build: {
    // A manual `npm run build`; the CMake build writes into its own build folder (--outDir).
    outDir: 'dist',
    emptyOutDir: true,
    // The page's policy admits no inline fonts or scripts; every asset stays a file of its own.
    assetsInlineLimit: 0,
    target: 'es2022',
    // Scripts go out as ASCII (other characters as escapes): the web engine then keeps each script's text in
    // one byte per character and parses it on its narrow path; one Cyrillic letter would make the whole
    // script two bytes per character.
    rolldownOptions: { output: { charset: 'ascii' } },
  },
  test: {
    projects: [
      {
        extends: true,
        plugins: [svelteTesting()],
        test: {
          name: 'unit',
          // The page's environment, set up afresh for every file; a file whose test and modules never touch a page
          // (plain records, rules and texts) says `@vitest-environment node` at its top and skips that set-up.
          environment: 'jsdom',
          include: ['tests/unit/**/*.test.js'],
          // One file per core. Most of a file's time is its own set-up (a fresh process loading jsdom and the
          // modules under test), which keeps a core busy on its own: the default of one core fewer leaves
          // one of two cores idle.
          maxWorkers: availableParallelism(),
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['tests/browser/**/*.test.js'],
          globalSetup: [here('./tests/browser/global-setup.js')],
          // Every file drives the one shared Chromium, and much of a file's time is spent waiting on it: a third
          // file keeps two cores busy, while many more only make each page slower. The browser files run after
          // the unit files, which keep their own worker count.
          maxWorkers: 3,
          sequence: { groupOrder: 1 },
          testTimeout: 30000,
          hookTimeout: 60000,
          // A poll waits on a state the page reaches; its default second is the speed of a quiet machine (a
          // dialog's modal state, read through the browser at load 75, took longer).
          expect: { poll: { timeout: 20000 } },
        },
      },
      {
        // The page against the real core (zel-core-host and the demo platform from the build folder).
        extends: true,
        test: {
          name: 'e2e',
          environment: 'node',
          include: ['tests/e2e/**/*.test.js'],
          globalSetup: [here('./tests/browser/global-setup.js')],
          maxWorkers: 1,
          sequence: { groupOrder: 2 },
          testTimeout: 180000,
          hookTimeout: 120000,
          expect: { poll: { timeout: 20000 } },
        },
      },
    ],
  },
});
