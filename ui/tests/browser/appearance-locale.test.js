import { afterAll, describe, expect, test } from 'vitest';
import { closeBrowser, newContext, openGallery } from './browser.js';

afterAll(closeBrowser);

const rootState = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return {
      preference: root.getAttribute('data-appearance-preference'),
      theme: root.getAttribute('data-theme'),
      appearance: root.getAttribute('data-appearance'),
      background: getComputedStyle(document.body).backgroundColor,
    };
  });

describe('appearance', () => {
  test('the cycle button goes system, dark, light, system; another page follows through the storage event', async () => {
    const context = await newContext({ colorScheme: 'light' });
    const first = await openGallery(context);
    const second = await openGallery(context);
    const cycle = first.locator('.theme-cycle');

    expect(await rootState(first)).toMatchObject({ preference: 'system', theme: 'light' });
    expect(await cycle.getAttribute('aria-label')).toBe('Оформление: Системное. Переключить: Тёмное');

    const lightBackground = (await rootState(first)).background;
    for (const [preference, theme] of [
      ['dark', 'dark'],
      ['light', 'light'],
      ['system', 'light'],
    ]) {
      await cycle.click();
      expect(await rootState(first)).toMatchObject({ preference, theme, appearance: theme });
      expect(await first.evaluate(() => localStorage.getItem('zel.appearance'))).toBe(preference);
      await expect.poll(async () => (await rootState(second)).preference).toBe(preference);
      expect((await rootState(second)).theme).toBe(theme);
    }

    await cycle.click();
    const dark = await rootState(first);
    expect(dark.background).not.toBe(lightBackground);
    // The select on the same page took the choice from the window event.
    expect(await first.getByRole('combobox', { name: 'Оформление' }).textContent()).toContain('Тёмное');
    expect([...first.errors, ...second.errors]).toEqual([]);
    await context.close();
  });

  test('a stored dark choice is applied before the module runs, and clearing storage elsewhere falls back to system', async () => {
    const context = await newContext({ colorScheme: 'light' });
    await context.addInitScript(() => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('zel.appearance', 'dark');
        sessionStorage.setItem('seeded', '1');
      }
    });
    const page = await context.newPage();
    await page.route('**/assets/*.js', (route) => route.abort());
    await page.goto('/tests/gallery/');
    // Only the pre-paint script ran: it sets data-appearance alone.
    expect(await rootState(page)).toMatchObject({ appearance: 'dark', theme: null, preference: null });
    await page.unroute('**/assets/*.js');

    const first = await openGallery(context);
    const second = await openGallery(context);
    expect(await rootState(first)).toMatchObject({ preference: 'dark', theme: 'dark' });
    await second.evaluate(() => localStorage.clear());
    await expect.poll(async () => (await rootState(first)).preference).toBe('system');
    expect((await rootState(first)).theme).toBe('light');
    await context.close();
  });
});

describe('language', () => {
  test('an empty storage starts in Russian; English chosen from the menu survives a reload', async () => {
    const context = await newContext();
    const page = await openGallery(context);
    const language = () => page.evaluate(() => ({ lang: document.documentElement.lang, title: document.title }));

    expect(await language()).toEqual({ lang: 'ru', title: 'Лаунчер Zel' });
    expect(await page.getByRole('heading', { name: 'Кнопки' }).isVisible()).toBe(true);

    const menu = page.getByRole('combobox', { name: 'Язык интерфейса' });
    await menu.focus();
    await page.keyboard.press('e');
    await page.keyboard.press('n');
    await page.keyboard.press('Enter');
    expect(await language()).toEqual({ lang: 'en', title: 'Zel Launcher' });
    expect(await page.evaluate(() => localStorage.getItem('corvane.launcher.locale'))).toBe('en');

    await page.reload();
    await page.waitForSelector('.board');
    expect(await language()).toEqual({ lang: 'en', title: 'Zel Launcher' });
    expect(await page.getByRole('heading', { name: 'Buttons' }).isVisible()).toBe(true);
    expect(await page.getByRole('combobox', { name: 'Interface language' }).textContent()).toContain('English');
    expect(page.errors).toEqual([]);
    await context.close();
  });
});
