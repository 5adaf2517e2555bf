// Produces the gallery's pictures in both appearances for review (under build-artifacts/, never committed).
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { afterAll, expect, test } from 'vitest';
import { VIEWPORT, closeBrowser, newContext, openGallery } from './browser.js';

const SHOTS = fileURLToPath(new URL('../../build-artifacts/screenshots/', import.meta.url));

afterAll(closeBrowser);

test.each(['light', 'dark'])('gallery at 1160 x 720 in the %s appearance', async (appearance) => {
  await mkdir(SHOTS, { recursive: true });
  const context = await newContext({ reducedMotion: 'reduce' });
  await context.addInitScript((value) => localStorage.setItem('zel.appearance', value), appearance);
  const page = await openGallery(context);
  await page.evaluate(() => document.fonts.ready);
  expect(await page.evaluate(() => document.fonts.check('600 14px Onest'))).toBe(true);
  expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(appearance);
  const path = `${SHOTS}gallery-${appearance}.png`;
  const picture = await page.screenshot({ path });
  expect(picture.length).toBeGreaterThan(10000);
  expect(page.viewportSize()).toEqual(VIEWPORT);
  expect(page.errors).toEqual([]);
  await context.close();
});
