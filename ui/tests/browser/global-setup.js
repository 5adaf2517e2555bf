// Builds the page, the gallery and the launcher root's test page once, serves them from 127.0.0.1 on a free port
// with the page's content security policy, and starts one headless Chromium (Debian's, never a downloaded build)
// for all browser tests: its headless shell, the same engine without the desktop browser around it, which opens a
// page in about a third of the time the whole browser takes. Each run builds into a folder of its own: a second
// run of the same checkout would otherwise empty and rewrite a shared folder while this run's pages are still being
// loaded from it.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { placeStandInMedia } from '../fixtures/media/stand-ins.mjs';
import { startStaticServer } from './static-server.js';

const UI_ROOT = fileURLToPath(new URL('../..', import.meta.url));
const CHROMIUM = process.env.ZEL_CHROMIUM ?? '/usr/lib/chromium/chromium-headless-shell';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export default async function setup({ provide }) {
  const pages = await mkdtemp(join(tmpdir(), 'zel-ui-pages-'));
  await build({
    root: UI_ROOT,
    logLevel: 'warn',
    define: { __ZEL_MEDIA_ORIGIN__: JSON.stringify('') },
    build: {
      outDir: pages,
      emptyOutDir: true,
      rollupOptions: {
        input: {
          index: join(UI_ROOT, 'index.html'),
          'native-views': join(UI_ROOT, 'tests/gallery/native-views.html'),
          'support-card': join(UI_ROOT, 'tests/gallery/support-card.html'),
          settings: join(UI_ROOT, 'tests/gallery/settings.html'),
          gallery: join(UI_ROOT, 'tests/gallery/index.html'),
          motion: join(UI_ROOT, 'tests/gallery/motion.html'),
          root: join(UI_ROOT, 'tests/root/index.html'),
        },
      },
    },
  });
  // The walkthrough media under the test origin: the pages are built to ask the page's own origin for the video
  // (instead of the maker's media host), and small stand-ins are served at the media paths.
  await placeStandInMedia(pages);
  const server = await startStaticServer(pages);
  const profile = await mkdtemp(join(tmpdir(), 'zel-ui-chromium-'));
  const browser = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_ARGS,
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
  });
  provide('baseUrl', server.url);
  provide('wsEndpoint', browser.wsEndpoint());
  return async () => {
    await browser.close();
    await server.close();
    await rm(profile, { recursive: true, force: true });
    await rm(pages, { recursive: true, force: true });
  };
}
