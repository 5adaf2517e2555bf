import { afterAll, expect, test } from 'vitest';
import { closeBrowser, newContext } from './browser.js';
import { eventually, openTestPage } from './test-pages.js';

afterAll(closeBrowser);

const openNativeViews = (context) => openTestPage(context, '/tests/gallery/native-views.html', '.native-views');

const callsOf = (page, cmd) => page.evaluate((name) => window.fakeCore.callsOf(name).length, cmd);
const viewState = (page, selector) =>
  page.evaluate((query) => {
    const element = document.querySelector(query);
    return { hidden: element.hidden, inert: element.inert };
  }, selector);

test('the home launch starts the overlay through the gate and opens the library', async () => {
  const context = await newContext();
  const page = await openNativeViews(context);
  expect(await viewState(page, '.home-view')).toEqual({ hidden: false, inert: false });
  expect(await viewState(page, '.owned-view')).toEqual({ hidden: true, inert: true });

  const launch = page.getByRole('button', { name: 'Launch' });
  await eventually(() => launch.isEnabled()).toBe(true);
  expect(await callsOf(page, 'product_library_read')).toBe(1);
  await launch.click();
  await eventually(() => callsOf(page, 'lifecycle_launch_overlay')).toBe(1);
  await eventually(() => page.locator('.page').textContent()).toBe('page: library');
  expect(await viewState(page, '.home-view')).toEqual({ hidden: true, inert: true });
  expect(await viewState(page, '.owned-view')).toEqual({ hidden: false, inert: false });
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a sign-out empties both views and the next sign-in reads them again', async () => {
  const context = await newContext();
  const page = await openNativeViews(context);
  await eventually(() => page.locator('.home-library').textContent()).toBe('library: ready');
  await page.evaluate(() => window.harness.show('library'));
  await eventually(() => page.locator('.runtime').textContent()).toBe('runtime: stopped');

  await page.evaluate(() => window.harness.signOut());
  await eventually(() => page.locator('.library-status').textContent()).toBe('library: authRequired');
  expect(await page.locator('.runtime').textContent()).toBe('runtime: none');
  expect(await page.getByRole('button', { name: 'Launch', includeHidden: true }).count()).toBe(0);

  await page.evaluate(() => window.harness.signIn());
  await eventually(() => page.locator('.library-status').textContent()).toBe('library: ready');
  await eventually(() => page.locator('.runtime').textContent()).toBe('runtime: stopped');
  expect(await callsOf(page, 'product_library_read')).toBe(2);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('the library reload synchronises the session first and keeps the list shown meanwhile', async () => {
  const context = await newContext();
  const page = await openNativeViews(context);
  await page.evaluate(() => window.harness.show('library'));
  await eventually(() => page.locator('.library-status').textContent()).toBe('library: ready');
  await page.evaluate(() => {
    window.releaseLibrary = null;
    window.fakeCore.handle('product_library_read', () => new Promise((resolve) => (window.releaseLibrary = resolve)));
  });
  await page.getByRole('button', { name: 'Reload' }).click();
  await eventually(() => page.evaluate(() => typeof window.releaseLibrary)).toBe('function');
  expect(await page.locator('.synchronized').textContent()).toBe('synchronized: 1');
  expect(await page.locator('.library-status').textContent()).toBe('library: ready');
  await page.evaluate(() => window.releaseLibrary({ value: { status: 'network' } }));
  await eventually(() => page.locator('.library-status').textContent()).toBe('library: network');
  expect(page.errors).toEqual([]);
  await context.close();
});
