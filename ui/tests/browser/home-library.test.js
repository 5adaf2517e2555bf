// The signed-in shell's home and library pages behind the fake core, with pictures for review in both languages.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, test } from 'vitest';
import { closeBrowser, newContext, openRoot } from './browser.js';
import { eventually } from './test-pages.js';

afterAll(closeBrowser);

// A scenario opens a whole signed-in page and waits on several conditions, each with its own deadline.
const SCENARIO_TIMEOUT_MS = 90000;

const SHOTS = fileURLToPath(new URL('../../build-artifacts/screenshots/', import.meta.url));

const commandsOf = (page) => page.evaluate(() => window.fakeCore.calls.map((call) => call.cmd));
const callsOf = (page, cmd) => page.evaluate((name) => window.fakeCore.callsOf(name).map((call) => call.args), cmd);

/**
 * Opens the signed-in shell in `locale`. `scenario` names how the core answers: "launchReady" (installed, Dota 2
 * running, launch allowed), "notInLibrary" (a ready library without the overlay), "network" (the library read
 * fails), "loading" (the library read never answers), "held" (library reads wait for `window.releaseLibrary`).
 */
async function openShell(locale, scenario = 'launchReady') {
  const context = await newContext({ reducedMotion: 'reduce' });
  await context.addInitScript((value) => localStorage.setItem('corvane.launcher.locale', value), locale);
  const setup = `(core) => {
    const scenario = ${JSON.stringify(scenario)};
    core.answer('launcher_initialize', { status: 'ready' });
    const snapshot = { revision: 1, dotaStatus: 'running', overlayStatus: 'stopped', autostartEnabled: false, autostartAvailable: true, canRequestLaunch: true };
    core.snapshot = snapshot;
    const detail = { available: true, installedVersion: '0.2.15', update: { status: 'current' }, job: null, canPrepare: false,
      canCancel: false, canResume: false, cancelRequested: false, originalUnknown: false };
    core.handle('managed_product_read', () => ({ value: { productKey: 'corvane-overlay', detail: structuredClone(detail), runtime: core.snapshot } }));
    const ready = { status: 'ready', library: { schemaVersion: 1, products: [{ productKey: 'corvane-overlay', displayName: 'Corvane Overlay' }] } };
    if (scenario === 'notInLibrary') core.answer('product_library_read', { status: 'ready', library: { schemaVersion: 1, products: [] } });
    else if (scenario === 'network') core.answer('product_library_read', { status: 'network' });
    else if (scenario === 'loading') core.handle('product_library_read', () => new Promise(() => {}));
    else if (scenario === 'held') {
      let first = true;
      core.handle('product_library_read', () => {
        if (first) { first = false; return { value: ready }; }
        return new Promise((resolve) => { window.releaseLibrary = () => resolve({ value: ready }); });
      });
    }
  }`;
  const page = await openRoot(context, setup);
  return { context, page };
}

async function picture(page, name) {
  await mkdir(SHOTS, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  const shot = await page.screenshot({ path: `${SHOTS}${name}.png` });
  expect(shot.length).toBeGreaterThan(10000);
}

const HOME = {
  en: { badge: 'In your library', launch: 'Launch Overlay', library: 'Library', soon: 'Kelvorn', gotIt: 'Got it', soonHeading: 'See you here soon' },
  ru: { badge: 'В вашей библиотеке', launch: 'Запустить Overlay', library: 'Библиотека', soon: 'Kelvorn', gotIt: 'Понятно', soonHeading: 'Скоро здесь' },
};

describe('home page', { timeout: SCENARIO_TIMEOUT_MS }, () => {
  test.each(Object.keys(HOME))('in %s: a ready launch starts the overlay and opens the library', async (locale) => {
    const texts = HOME[locale];
    const { context, page } = await openShell(locale);
    const card = page.locator('article.hero-card');
    await expect.poll(() => card.getByRole('heading', { level: 2 }).textContent()).toBe('Corvane Overlay');
    await eventually(() => card.locator('.membership').textContent()).toBe(texts.badge);
    const launch = card.getByRole('button', { name: texts.launch });
    await eventually(() => launch.isEnabled()).toBe(true);
    await picture(page, `home-${locale}`);

    const before = (await commandsOf(page)).length;
    await launch.click();
    await eventually(async () => (await commandsOf(page)).slice(before).includes('lifecycle_launch_overlay')).toBe(true);
    const sent = (await commandsOf(page)).slice(before);
    expect(sent.indexOf('updater_check')).toBeGreaterThanOrEqual(0);
    expect(sent.indexOf('updater_check')).toBeLessThan(sent.indexOf('lifecycle_launch_overlay'));
    expect(sent.slice(0, sent.indexOf('lifecycle_launch_overlay'))).toContain('managed_product_read');
    await page.getByRole('heading', { name: texts.library, level: 1 }).waitFor();
    expect(await page.locator('.home-view').evaluate((element) => element.hidden)).toBe(true);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test.each(Object.keys(HOME))('in %s: the announced app opens its dialog, and the link cards open their targets', async (locale) => {
    const texts = HOME[locale];
    const { context, page } = await openShell(locale);
    await page.locator('.announcement-button').click();
    const dialog = page.getByRole('dialog');
    await eventually(() => dialog.getByRole('heading', { level: 3 }).textContent()).toBe(texts.soonHeading);
    await dialog.getByRole('button', { name: texts.gotIt }).click();
    await eventually(() => dialog.isVisible()).toBe(false);

    await page.locator('.link-card').first().click();
    await page.locator('.link-card').nth(1).click();
    await page.locator('.about-link').click();
    await eventually(() => callsOf(page, 'launcher_open_link')).toEqual([{ target: 'telegram' }, { target: 'home' }, { target: 'overlay' }]);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('a library without the overlay offers "Explore the app", whose dialog has no library action', async () => {
    const { context, page } = await openShell('en', 'notInLibrary');
    const explore = page.getByRole('button', { name: 'Explore the app' });
    await explore.click();
    const dialog = page.getByRole('dialog');
    await eventually(() => dialog.getByRole('heading', { level: 3 }).textContent()).toBe('Tips for Dota 2');
    expect(await dialog.getByRole('button', { name: 'Open in library' }).count()).toBe(0);
    expect(await page.locator('.membership').count()).toBe(0);
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

const LIBRARY = {
  en: { title: 'Library connection failed', refresh: 'Refresh library', loading: 'Loading…', empty: 'Your library is empty', loadingApps: 'Loading your apps' },
  ru: { title: 'Не удалось загрузить библиотеку', refresh: 'Обновить библиотеку', loading: 'Загружаем…', empty: 'В библиотеке пока нет приложений', loadingApps: 'Загружаем ваши приложения' },
};

describe('library page', { timeout: SCENARIO_TIMEOUT_MS }, () => {
  test.each([
    ['en', 'network'],
    ['ru', 'network'],
    ['en', 'loading'],
    ['ru', 'loading'],
    ['en', 'notInLibrary'],
    ['ru', 'notInLibrary'],
    ['en', 'launchReady'],
    ['ru', 'launchReady'],
  ])('in %s, the %s library', async (locale, scenario) => {
    const texts = LIBRARY[locale];
    const { context, page } = await openShell(locale, scenario);
    await page.locator('.rail .rail-button').nth(1).click();
    const content = page.locator('.library-content');
    if (scenario === 'network') {
      await eventually(() => content.locator('code').first().textContent()).toBe('ZEL-LIBRARY-002');
      expect(await content.getByText(texts.title).count()).toBeGreaterThan(0);
      await content.getByRole('button', { name: texts.refresh }).waitFor();
      const reads = (await callsOf(page, 'product_library_read')).length;
      await content.getByRole('button', { name: texts.refresh }).click();
      await eventually(async () => (await callsOf(page, 'product_library_read')).length).toBe(reads + 1);
    } else if (scenario === 'loading') {
      await eventually(() => content.locator('[aria-busy="true"] h2').textContent()).toBe(texts.loadingApps);
      expect(await page.locator('.list-note').textContent()).toBe(texts.loading);
    } else if (scenario === 'notInLibrary') {
      await eventually(() => content.getByRole('heading', { level: 2 }).textContent()).toBe(texts.empty);
      expect(await page.locator('.product-item').count()).toBe(0);
    } else {
      await eventually(() => page.locator('.product-item[aria-current="true"] .item-line').textContent()).toBe(locale === 'en' ? 'Installed' : 'Установлен');
      expect(await page.locator('.category-caption').textContent()).toBe('Dota 2');
    }
    await picture(page, `library-${scenario}-${locale}`);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('during a reload the product page stays in place and "Loading…" never shows', async () => {
    const { context, page } = await openShell('en', 'held');
    await page.locator('.rail .rail-button').nth(1).click();
    const primary = page.locator('#product-primary-action');
    await eventually(() => primary.textContent()).toContain('Launch Overlay');
    await page.getByRole('button', { name: 'Refresh library' }).click();
    await page.getByRole('button', { name: 'Refreshing library' }).waitFor();
    await eventually(() => page.evaluate(() => typeof window.releaseLibrary)).toBe('function');
    expect(await page.getByText('Loading…').count()).toBe(0);
    expect(await page.getByText('Loading your apps').count()).toBe(0);
    expect(await primary.textContent()).toContain('Launch Overlay');
    expect(await page.locator('.product-item').count()).toBe(1);
    await page.evaluate(() => window.releaseLibrary());
    await page.getByRole('button', { name: 'Refresh library' }).waitFor();
    expect(page.errors).toEqual([]);
    await context.close();
  });
});
