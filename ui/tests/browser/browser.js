// Shared set-up of the browser tests: a fresh context (its own local storage) on the shared Chromium, failing
// the test on any page error or policy violation.

import { chromium } from 'playwright-core';
import { inject, vi } from 'vitest';

// Every test waits on a state of the page, never on a time. These limits only end a test that will never get
// there; on a machine loaded by parallel builds one page load alone can take many seconds.
vi.setConfig({ testTimeout: 180_000, hookTimeout: 180_000, expect: { poll: { timeout: 60_000 } } });

export const GALLERY_PATH = '/tests/gallery/';
export const ROOT_PATH = '/tests/root/';
export const VIEWPORT = { width: 1160, height: 720 };

let browser;

export async function connectBrowser() {
  browser ??= await chromium.connect(inject('wsEndpoint'));
  return browser;
}

export async function newContext(options = {}) {
  const shared = await connectBrowser();
  return shared.newContext({ baseURL: inject('baseUrl'), viewport: VIEWPORT, ...options });
}

/** A new page whose uncaught errors and console errors are collected in `errors`. */
async function watchedPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') page.errors.push(message.text());
  });
  return page;
}

/** Opens the gallery. */
export async function openGallery(context) {
  const page = await watchedPage(context);
  await page.goto(GALLERY_PATH);
  await page.waitForSelector('.board');
  return page;
}

/**
 * Opens the launcher page behind the fake core (`window.fakeCore` in the page). `setup(core)`, when given, runs
 * in the page before the root view starts, so a test can script the first answers; it runs again on a reload.
 */
export async function openRoot(context, setup) {
  if (setup) await context.addInitScript(`window.beforeRootStart = (${setup.toString()});`);
  const page = await watchedPage(context);
  await page.goto(ROOT_PATH);
  await page.waitForSelector('.window-chrome');
  return page;
}

export async function closeBrowser() {
  await browser?.close();
  browser = undefined;
}
