import { afterAll, beforeEach, describe, expect, test } from 'vitest';
import { closeBrowser, newContext, openGallery } from './browser.js';
import { eventually } from './test-pages.js';

let context;
let page;

beforeEach(async () => {
  await context?.close();
  context = await newContext();
  page = await openGallery(context);
});

afterAll(async () => {
  await context?.close();
  await closeBrowser();
});

const trigger = () => page.getByRole('combobox', { name: 'Регион сервера' });
const activeLabel = () =>
  page.evaluate(() => {
    const combobox = document.querySelector('[aria-label="Регион сервера"][role="combobox"]');
    const id = combobox.getAttribute('aria-activedescendant');
    return id ? document.getElementById(id).textContent.trim() : null;
  });
const listShown = () => page.evaluate(() => document.querySelector('[role="listbox"][aria-label="Регион сервера"]').matches(':popover-open'));

describe('SelectMenu in Chromium', () => {
  test('opens, moves with the arrow keys over disabled rows, and chooses with Enter', async () => {
    await trigger().focus();
    await page.keyboard.press('ArrowDown');
    expect(await listShown()).toBe(true);
    await expect.poll(activeLabel).toBe('Frankfurt');
    await page.keyboard.press('ArrowDown');
    expect(await activeLabel()).toBe('Stockholm'); // Helsinki is disabled
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    expect(await activeLabel()).toBe('Amsterdam');
    await page.keyboard.press('ArrowUp');
    expect(await activeLabel()).toBe('Warsaw'); // wraps around
    await page.keyboard.press('Enter');
    expect(await listShown()).toBe(false);
    expect(await trigger().textContent()).toContain('Warsaw');
    expect(await page.getByTestId('region-state').textContent()).toBe('waw · 1');
    expect(await page.evaluate(() => document.activeElement.getAttribute('role'))).toBe('combobox');
    expect(page.errors).toEqual([]);
  });

  test('type-ahead joins characters typed within 700 ms and starts over after a pause', async () => {
    // The page's clock stands still while keys are typed and moves only when told, so a busy machine cannot
    // stretch a burst past the pause.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    await trigger().focus();
    await page.keyboard.press('v');
    expect(await listShown()).toBe(true);
    expect(await activeLabel()).toBe('Vienna');
    await page.clock.runFor(750);
    await page.keyboard.type('vil'); // one burst: no time passes between the keys
    expect(await activeLabel()).toBe('Vilnius');
    await page.clock.runFor(750);
    await page.keyboard.press('w'); // "vilw" would match nothing: the search started over
    expect(await activeLabel()).toBe('Warsaw');
    await page.keyboard.press('x'); // nothing starts with "wx" (or "x"): the active row stays
    expect(await activeLabel()).toBe('Warsaw');
  });

  test('choosing the selected row closes without a change; Escape and a click outside close', async () => {
    await trigger().click();
    await page.getByRole('option', { name: 'Frankfurt' }).click();
    expect(await listShown()).toBe(false);
    expect(await page.getByTestId('region-state').textContent()).toBe('fra · 0');

    await trigger().click();
    expect(await listShown()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await listShown()).toBe(false);

    await trigger().click();
    await page.locator('.icon-grid').click({ position: { x: 5, y: 5 } });
    expect(await listShown()).toBe(false);
  });

  // The list is the one drop-down that scrolls by itself: its own scroll must not close it. Focus stays on the
  // trigger while the list is open, so the trigger losing focus is the list losing it.
  test.each([
    ['a scroll of its own list', true, () => page.locator('[role="listbox"][aria-label="Регион сервера"]').evaluate((list) => list.dispatchEvent(new Event('scroll')))],
    ['a scroll of the page', false, () => page.locator('.icon-grid').evaluate((grid) => grid.dispatchEvent(new Event('scroll')))],
    ['a resize of the window', false, () => page.setViewportSize({ width: 900, height: 640 })],
    ['focus moving elsewhere', false, () => page.getByRole('button', { name: 'Проверить' }).focus()],
  ])('after %s the list is open: %s', async (_name, staysOpen, action) => {
    await trigger().click();
    expect(await listShown()).toBe(true);
    await action();
    await eventually(listShown).toBe(staysOpen);
    expect(await trigger().getAttribute('aria-expanded')).toBe(String(staysOpen));
  });

  test('a disabled menu does not open', async () => {
    const disabled = page.getByRole('combobox', { name: 'Канал обновлений' });
    await disabled.click({ force: true });
    expect(await disabled.getAttribute('aria-expanded')).toBe('false');
  });
});
