// The signed-in frame behind the fake core: the navigation rail, the account menu and the profile.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, test } from 'vitest';
import { VIEWPORT, closeBrowser, newContext, openRoot } from './browser.js';

const SHOTS = fileURLToPath(new URL('../../build-artifacts/screenshots/', import.meta.url));

afterAll(closeBrowser);

const callsOf = (page, cmd) => page.evaluate((name) => window.fakeCore.callsOf(name).map((call) => call.args), cmd);
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent.trim() || document.activeElement?.getAttribute('aria-label'));

function signedIn(core) {
  core.answer('launcher_initialize', { status: 'ready' });
  core.answer('launcher_account_workspace', { schemaVersion: 1, email: 'player@example.com' });
}

async function openSignedIn(options = {}, setup = signedIn) {
  const context = await newContext(options);
  if (options.locale) await context.addInitScript((value) => localStorage.setItem('corvane.launcher.locale', value), options.locale);
  const page = await openRoot(context, setup);
  await page.locator('.rail').waitFor();
  return { context, page };
}

describe('navigation rail', () => {
  test('the current page is marked and the highlight follows it; support is highlighted in the bottom group', async () => {
    const { context, page } = await openSignedIn({ reducedMotion: 'reduce' });
    const nav = page.getByRole('navigation', { name: 'Навигация лаунчера' });
    const highlight = () => page.locator('.rail-highlight').evaluate((element) => ({ transform: getComputedStyle(element).transform, opacity: getComputedStyle(element).opacity }));
    const current = () => page.locator('.rail [aria-current="page"]').evaluateAll((buttons) => buttons.map((button) => button.getAttribute('aria-label')));

    expect(await current()).toEqual(['Главная']);
    for (const [name, label, transform, opacity] of [
      ['Библиотека', 'at-library', 'matrix(1, 0, 0, 1, 0, 50)', '1'],
      ['Настройки', 'at-settings', 'matrix(1, 0, 0, 1, 0, 100)', '1'],
      ['Помощь и поддержка', 'at-support', 'none', '0'],
      ['Главная', null, 'none', '1'],
    ]) {
      // The settings page has a support link of the same name: the step is the rail's.
      await page.locator('.rail').getByRole('button', { name, exact: true }).click();
      expect(await current()).toEqual([name]);
      expect(await nav.getAttribute('class')).toContain(label ?? '');
      if (!label) expect(await nav.getAttribute('class')).not.toMatch(/at-/);
      await expect.poll(highlight).toEqual({ transform, opacity });
    }
    expect(await page.locator('.settings-page').getAttribute('hidden')).not.toBe(null);
    expect(await page.locator('.library-page').getAttribute('hidden')).toBe(null);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('a right click shows no menu outside editable fields', async () => {
    const { context, page } = await openSignedIn();
    const cancelled = (selector) =>
      page.locator(selector).evaluate((element) => !element.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
    expect(await cancelled('.rail-button >> nth=0')).toBe(true);
    expect(await cancelled('.window-chrome')).toBe(true);
    await page.locator('.profile-trigger').click();
    await page.getByRole('menuitem', { name: 'Выйти из аккаунта' }).click();
    await page.locator('input[name="email"]').waitFor();
    expect(await cancelled('input[name="email"]')).toBe(false);
    await context.close();
  });
});

describe('account menu', () => {
  test('opens beside the rail, moves with the arrows, Home and End, and Escape gives focus back to the trigger', async () => {
    // Without motion: the menu's entrance slides it in, and its box is measured as soon as it opens.
    const { context, page } = await openSignedIn({ reducedMotion: 'reduce' });
    const trigger = page.getByRole('button', { name: 'Аккаунт' });
    const menu = page.getByRole('menu', { name: 'Аккаунт' });

    await trigger.focus();
    await page.keyboard.press('ArrowUp');
    await menu.waitFor();
    expect(await trigger.getAttribute('aria-expanded')).toBe('true');
    expect(await focusedText(page)).toBe('Выйти из аккаунта');
    expect(await menu.getByText('player@example.com').isVisible()).toBe(true);
    const [menuBox, triggerBox] = [await menu.boundingBox(), await trigger.boundingBox()];
    expect(menuBox.x).toBeCloseTo(triggerBox.x + triggerBox.width + 12, 0);
    expect(menuBox.y + menuBox.height).toBeCloseTo(triggerBox.y + triggerBox.height, 0);

    for (const [key, text] of [
      ['ArrowDown', 'Личный кабинет'],
      ['ArrowDown', 'Выйти из аккаунта'],
      ['ArrowUp', 'Личный кабинет'],
      ['ArrowUp', 'Выйти из аккаунта'],
      ['Home', 'Личный кабинет'],
      ['End', 'Выйти из аккаунта'],
    ]) {
      await page.keyboard.press(key);
      expect(await focusedText(page), key).toBe(text);
    }
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });
    expect(await trigger.getAttribute('aria-expanded')).toBe('false');
    expect(await focusedText(page)).toBe('Аккаунт');

    await trigger.click();
    await menu.waitFor();
    expect(await focusedText(page)).toBe('Личный кабинет');
    await trigger.click();
    await menu.waitFor({ state: 'hidden' });
    expect(await focusedText(page)).toBe('Аккаунт');
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test.each([
    ['a scroll', (page) => page.locator('#launcher-content').evaluate((main) => main.dispatchEvent(new Event('scroll')))],
    ['a resize', (page) => page.setViewportSize({ width: 1000, height: 700 })],
    ['the personal account link', (page) => page.getByRole('menuitem', { name: 'Личный кабинет' }).click()],
  ])('closes on %s', async (_name, action) => {
    const { context, page } = await openSignedIn();
    const menu = page.getByRole('menu', { name: 'Аккаунт' });
    await page.getByRole('button', { name: 'Аккаунт' }).click();
    await menu.waitFor();
    await action(page);
    await menu.waitFor({ state: 'hidden' });
    expect(await page.getByRole('button', { name: 'Аккаунт' }).getAttribute('aria-expanded')).toBe('false');
    await context.close();
  });

  test('closes when focus leaves it, and leaves focus where it went', async () => {
    const { context, page } = await openSignedIn();
    // Stands for the first control of the page content that follows the rail.
    await page.locator('.library-page').evaluate((library) => {
      const button = document.createElement('button');
      button.textContent = 'Page content';
      library.prepend(button);
    });
    const menu = page.getByRole('menu', { name: 'Аккаунт' });
    await page.getByRole('button', { name: 'Аккаунт' }).click();
    await menu.waitFor();
    await page.keyboard.press('End');
    await page.keyboard.press('Tab');
    await menu.waitFor({ state: 'hidden' });
    expect(await focusedText(page)).toBe('Page content');
    await context.close();
  });

  test('the personal account item opens the account page through the core', async () => {
    const { context, page } = await openSignedIn();
    await page.getByRole('button', { name: 'Аккаунт' }).click();
    await page.getByRole('menuitem', { name: 'Личный кабинет' }).click();
    await expect.poll(() => callsOf(page, 'launcher_open_link')).toEqual([{ target: 'account' }]);
    expect(page.url()).toContain('/tests/root/');
    await context.close();
  });

  test.each([
    { locale: 'ru', failed: 'Не удалось загрузить почту', retry: 'Повторить загрузку', account: 'Аккаунт' },
    { locale: 'en', failed: 'Email could not be loaded', retry: 'Try again', account: 'Account' },
  ])('a profile that fails to load in "$locale" offers a retry that keeps the menu open', async ({ locale, failed, retry, account }) => {
    const { context, page } = await openSignedIn({ locale }, (core) => {
      core.answer('launcher_initialize', { status: 'ready' });
      core.fail('launcher_account_workspace', { code: 'unavailable' });
    });
    const menu = page.getByRole('menu', { name: account });
    await page.getByRole('button', { name: account }).click();
    await menu.getByText(failed).waitFor();
    expect(await menu.getByRole('menuitem').first().textContent()).toContain(retry);

    await page.evaluate(() => window.fakeCore.answer('launcher_account_workspace', { schemaVersion: 1, email: 'player@example.com' }));
    await menu.getByRole('menuitem', { name: retry }).click();
    await menu.getByText('player@example.com').waitFor();
    expect(await menu.isVisible()).toBe(true);
    expect(await menu.getByRole('menuitem', { name: retry }).count()).toBe(0);
    expect(await callsOf(page, 'launcher_account_workspace')).toEqual([{ request: { operation: 'profile' } }, { request: { operation: 'profile' } }]);
    await context.close();
  });

  test('sign-out calls the core once and returns to the sign-in form', async () => {
    const { context, page } = await openSignedIn({}, (core) => {
      core.answer('launcher_initialize', { status: 'ready' });
      core.handle('launcher_logout', () => new Promise((resolve) => (window.releaseLogout = () => resolve({ value: { status: 'signedOut' } }))));
    });
    await page.getByRole('button', { name: 'Библиотека', exact: true }).click();
    await page.getByRole('button', { name: 'Аккаунт' }).click();
    const item = page.getByRole('menuitem', { name: 'Выйти из аккаунта' });
    await item.evaluate((button) => {
      button.click();
      button.click();
    });
    await page.getByRole('menu', { name: 'Аккаунт' }).waitFor({ state: 'hidden' });
    await page.waitForFunction(() => typeof window.releaseLogout === 'function');
    await page.evaluate(() => window.releaseLogout());
    await page.getByRole('heading', { name: 'Войти в Zel' }).waitFor();
    expect(await page.locator('.rail').count()).toBe(0);
    expect(await callsOf(page, 'launcher_logout')).toHaveLength(1);
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

test.each(['light', 'dark'])('the rail with the open account menu at 1160 x 720 in the %s appearance', async (appearance) => {
  await mkdir(SHOTS, { recursive: true });
  const context = await newContext({ reducedMotion: 'reduce' });
  await context.addInitScript((value) => localStorage.setItem('zel.appearance', value), appearance);
  const page = await openRoot(context, signedIn);
  await page.getByRole('button', { name: 'Библиотека', exact: true }).click();
  await page.getByRole('button', { name: 'Аккаунт' }).click();
  await page.getByRole('menu', { name: 'Аккаунт' }).getByText('player@example.com').waitFor();
  await page.evaluate(() => document.fonts.ready);
  expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(appearance);
  expect(page.viewportSize()).toEqual(VIEWPORT);
  const picture = await page.screenshot({ path: `${SHOTS}rail-menu-${appearance}.png` });
  expect(picture.length).toBeGreaterThan(10000);
  expect(page.errors).toEqual([]);
  await context.close();
});
