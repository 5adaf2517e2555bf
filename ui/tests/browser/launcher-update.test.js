import { afterAll, expect, test } from 'vitest';
import { closeBrowser, newContext } from './browser.js';
import { eventually, openTestPage } from './test-pages.js';

afterAll(closeBrowser);

// The page's clock is paused: the fake core answers one fake millisecond later, so a few such steps let every
// answer arrive while the clock moves far less than any delay or interval under test.
async function settle(page) {
  for (let round = 0; round < 10; round += 1) await page.clock.runFor(1);
}

const START = new Date('2026-06-01T10:00:00Z').getTime();

/** Opens the test page on a paused clock, lets `script(fakeCore)` run in the page, then starts the stores. */
async function openHarness({ locale = 'en', script = () => {}, arg = null } = {}) {
  const context = await newContext({ reducedMotion: 'reduce' });
  const page = await context.newPage();
  await page.clock.install({ time: START });
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') page.errors.push(message.text());
  });
  await page.goto('/tests/gallery/settings.html');
  await page.waitForSelector('body[data-ready]');
  await page.clock.pauseAt(START + 60 * 60 * 1000);
  await page.evaluate(script, arg);
  await page.evaluate((language) => window.startHarness(language), locale);
  await settle(page);
  return { context, page };
}

const dialog = (page) => page.locator('.update-dialog');
const phaseText = (page) => page.locator('.update-dialog .phase-line').textContent();
const callsOf = (page, cmd) => page.evaluate((name) => window.fakeCore.callsOf(name).map((call) => call.args), cmd);
const visibility = (page) => page.locator('.visibility').textContent();

const OFFERED = { status: 'available', version: '0.2.68', required: false, automatic: false };

test('a first check that answers within half a second never shows the dialog; a slower one shows it after 500 ms', async () => {
  const { context, page } = await openHarness();
  await page.clock.runFor(2000);
  expect(await dialog(page).count()).toBe(0);
  expect(await visibility(page)).toBe('false');
  await context.close();

  const slow = await openHarness({
    script: () => window.fakeCore.handle('launcher_update_status', () => new Promise(() => {})),
  });
  await slow.page.clock.runFor(480);
  expect(await dialog(slow.page).count()).toBe(0);
  await slow.page.clock.runFor(30);
  await eventually(() => phaseText(slow.page)).toContain('Checking for updates');
  expect(await visibility(slow.page)).toBe('false,true');
  expect(slow.page.errors).toEqual([]);
  await slow.context.close();
});

test('the dialog keeps focus inside, ignores Escape and gives focus back when the update goes away', async () => {
  const { context, page } = await openHarness({
    script: (offered) => {
      window.fakeCore.answer('launcher_update_status', offered);
      window.fakeCore.answer('launcher_update_action', { status: 'upToDate' });
      window.fakeCore.handle('lifecycle_subscribe', (args, core) => {
        document.querySelector('.rail-button').focus();
        return core.subscribe(args.onStatus);
      });
    },
    arg: OFFERED,
  });
  await eventually(() => page.evaluate(() => document.activeElement?.className)).toContain('update-dialog');
  expect(await page.locator('.update-dialog p.detail').textContent()).toBe('New version 0.2.68');
  expect(await page.locator('.workspace-region').evaluate((region) => region.inert)).toBe(true);

  const focusedText = () => page.evaluate(() => document.activeElement?.textContent.trim());
  for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    expect(await focusedText()).toBe('Update');
  }
  await page.keyboard.press('Escape');
  expect(await dialog(page).isVisible()).toBe(true);

  await dialog(page).getByRole('button', { name: 'Update' }).click();
  await settle(page);
  expect(await callsOf(page, 'launcher_update_action')).toEqual([{ action: 'download' }]);
  await eventually(() => dialog(page).count()).toBe(0);
  await eventually(() => focusedText()).toBe('Rail');
  expect(await page.locator('.workspace-region').evaluate((region) => region.inert)).toBe(false);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a download shows the integer percentage and then the verification of the files', async () => {
  const { context, page } = await openHarness({
    locale: 'en',
    script: () => window.fakeCore.answer('launcher_update_status', { status: 'downloading', version: '0.2.68', progress: 37.9 }),
  });
  await eventually(() => phaseText(page)).toMatch(/Downloading update\s*37%/);
  const bar = page.getByRole('progressbar', { name: 'Update download' });
  expect(await bar.getAttribute('aria-valuenow')).toBe('37.9');
  expect(await bar.locator('.fill').evaluate((fill) => fill.style.width)).toBe('37.9%');

  await page.evaluate(() => window.fakeCore.answer('launcher_update_status', { status: 'downloading', version: '0.2.68', progress: 100 }));
  await page.clock.runFor(1000);
  await settle(page);
  await eventually(() => phaseText(page)).toMatch(/Verifying downloaded files\s*100%/);
  expect(page.errors).toEqual([]);
  await context.close();
});
