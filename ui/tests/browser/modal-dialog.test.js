import { afterAll, expect, test } from 'vitest';
import { closeBrowser, newContext, openGallery } from './browser.js';

afterAll(closeBrowser);

test('ModalDialog closes on Escape and on its close button, and gives focus back to its opener', async () => {
  const context = await newContext();
  const page = await openGallery(context);
  const opener = page.getByRole('button', { name: 'Открыть диалог' });
  const dialog = page.getByRole('dialog', { name: 'Обновления Overlay' });

  for (const close of [() => page.keyboard.press('Escape'), () => page.getByRole('button', { name: 'Закрыть' }).click()]) {
    await opener.focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => dialog.isVisible()).toBe(true);
    // Visible can come a frame before the browser reports the dialog modal on a loaded machine.
    await expect.poll(() => page.evaluate(() => document.querySelector('dialog').matches(':modal'))).toBe(true);
    await close();
    await expect.poll(() => page.evaluate(() => document.querySelector('dialog').open)).toBe(false);
    expect(await page.evaluate(() => document.activeElement.textContent.trim())).toBe('Открыть диалог');
  }
  expect(page.errors).toEqual([]);
  await context.close();
});

test.each([
  ['no-preference', true],
  ['reduce', false],
])('a body that grows morphs the open dialog (reduced motion: %s)', async (reducedMotion, morphs) => {
  const context = await newContext({ reducedMotion });
  const page = await openGallery(context);
  await page.getByRole('button', { name: 'Открыть диалог' }).click();
  await expect.poll(() => page.evaluate(() => document.querySelector('dialog').getAnimations().length)).toBe(0);
  // Every height animation started inside the dialog is counted as it starts, so a short one that ended before
  // anyone looked still counts.
  await page.evaluate(() => {
    window.heightMorphs = 0;
    const animate = Element.prototype.animate;
    Element.prototype.animate = function countingAnimate(keyframes, options) {
      const frames = Array.isArray(keyframes) ? keyframes : [keyframes ?? {}];
      if (this.closest('dialog') && frames.some((frame) => 'height' in frame)) window.heightMorphs += 1;
      return animate.call(this, keyframes, options);
    };
  });
  await page.getByRole('dialog').getByRole('button', { name: 'Подробнее' }).click();
  const heightAnimated = () => page.evaluate(() => window.heightMorphs > 0);
  if (morphs) await expect.poll(heightAnimated).toBe(true);
  else {
    await page.waitForFunction(() => document.querySelector('dialog .more'));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect(await heightAnimated()).toBe(false);
  }
  await context.close();
});
