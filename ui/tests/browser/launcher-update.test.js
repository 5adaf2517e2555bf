import { afterAll, expect, test, vi } from 'vitest';
import { closeBrowser } from './browser.js';
import { callsOf, openHarness, SCENARIO_DEADLINE_MS, settle } from './settings-harness.js';
import { eventually } from './test-pages.js';

afterAll(closeBrowser);

// Each scenario takes many round trips to the page; a machine under heavy load needs a generous deadline.
vi.setConfig({ testTimeout: SCENARIO_DEADLINE_MS });

const dialog = (page) => page.locator('.update-dialog');
const phaseText = (page) => page.locator('.update-dialog .phase-line').textContent();
const visibility = (page) => page.locator('.visibility').textContent();

const OFFERED = { status: 'available', version: '0.2.68', required: false, automatic: false };

test('a first check that answers within half a second never shows the dialog', async () => {
  const { context, page } = await openHarness();
  await page.clock.runFor(2000);
  expect(await dialog(page).count()).toBe(0);
  expect(await visibility(page)).toBe('false');
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a first check still running after 500 ms shows the dialog', async () => {
  const { context, page } = await openHarness({
    script: () => window.fakeCore.handle('launcher_update_status', () => new Promise(() => {})),
  });
  await page.clock.runFor(480);
  expect(await dialog(page).count()).toBe(0);
  await page.clock.runFor(30);
  await eventually(() => phaseText(page)).toContain('Checking for updates');
  expect(await visibility(page)).toBe('false,true');
  expect(page.errors).toEqual([]);
  await context.close();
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

const RUNNING = { revision: 1, dotaStatus: 'running', overlayStatus: 'running', autostartEnabled: false, autostartAvailable: true, canRequestLaunch: false };
const READY = { status: 'ready', version: '0.2.68', automatic: true };

test('an automatic update downloads, waits for the running overlay, stops it on request and installs', async () => {
  const { context, page } = await openHarness({
    locale: 'en',
    script: ({ running, ready }) => {
      const core = window.fakeCore;
      core.snapshot = running;
      core.answer('launcher_update_status', { status: 'available', version: '0.2.68', automatic: true });
      core.handle('launcher_update_action', (args) => {
        if (args.action === 'download') {
          core.answer('launcher_update_status', ready);
          return { value: ready };
        }
        return { value: { status: 'installing', version: '0.2.68' } };
      });
      core.handle('lifecycle_stop_overlay', () => {
        window.releaseStop = () => core.setSnapshot({ ...running, revision: 3, overlayStatus: 'stopped' });
        return { value: { ...running, revision: 2, overlayStatus: 'stopping' } };
      });
    },
    arg: { running: RUNNING, ready: READY },
  });
  await eventually(() => phaseText(page)).toContain('Files verified. Ready to install');
  expect(await callsOf(page, 'launcher_update_action')).toEqual([{ action: 'download' }]);
  expect(await page.locator('.update-dialog .notice').textContent()).toBe('Overlay is active. Stop it to continue the update.');

  // While the overlay runs, the fast polls of "ready" do not install.
  await page.clock.runFor(3000);
  await settle(page);
  expect(await callsOf(page, 'launcher_update_action')).toEqual([{ action: 'download' }]);

  await dialog(page).getByRole('button', { name: 'Stop Overlay and continue' }).click();
  await settle(page);
  expect(await page.locator('.update-dialog .notice').textContent()).toBe('Waiting for Overlay to close. The update will continue automatically.');
  const stop = dialog(page).getByRole('button', { name: 'Stop Overlay and continue' });
  expect(await stop.isDisabled()).toBe(true);
  expect(await stop.getAttribute('aria-busy')).toBe('true');

  await page.evaluate(() => window.releaseStop());
  await settle(page);
  expect(await callsOf(page, 'launcher_update_action')).toEqual([{ action: 'download' }, { action: 'install' }]);
  await eventually(() => phaseText(page)).toContain('Installing and restarting Launcher');
  expect(await dialog(page).getByRole('button').count()).toBe(0);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a failed stop says so and offers the stop again; Russian texts follow the locale', async () => {
  const { context, page } = await openHarness({
    locale: 'ru',
    script: ({ running, ready }) => {
      window.fakeCore.snapshot = running;
      window.fakeCore.answer('launcher_update_status', { ...ready, automatic: false });
      window.fakeCore.fail('lifecycle_stop_overlay', 'failed');
    },
    arg: { running: RUNNING, ready: READY },
  });
  const stop = dialog(page).getByRole('button', { name: 'Остановить Overlay и продолжить' });
  await stop.click();
  await settle(page);
  expect(await dialog(page).getByRole('alert').textContent()).toBe('Не удалось остановить Overlay. Попробуйте ещё раз.');
  expect(await stop.isEnabled()).toBe(true);
  expect(await page.locator('.update-dialog h2').textContent()).toBe('Обновление лаунчера Zel');

  await page.evaluate(() => window.harness.setLocale('en'));
  await eventually(() => dialog(page).getByRole('alert').textContent()).toBe('Could not stop Overlay. Try again.');
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a ready install held by another launcher operation shows the waiting notice and no button', async () => {
  const { context, page } = await openHarness({
    locale: 'en',
    script: (ready) => {
      window.fakeCore.answer('launcher_update_status', { ...ready, automatic: false });
      window.fakeCore.handle('lifecycle_set_autostart', () => new Promise(() => {}));
    },
    arg: READY,
  });
  await eventually(() => dialog(page).getByRole('button', { name: 'Update' }).count()).toBe(1);
  // The dialog makes the page inert, so the switch change starts the way the settings page would start it.
  await page.evaluate(() => {
    document.querySelector('.workspace-region').inert = false;
    document.querySelector('.tray-setting input').click();
  });
  await settle(page);
  expect(await page.locator('.update-dialog .notice').textContent()).toBe('Waiting for Launcher to finish its current operation.');
  expect(await dialog(page).getByRole('button').count()).toBe(0);
  expect(await callsOf(page, 'launcher_update_action')).toEqual([]);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a failed required update stays until the user checks again', async () => {
  const { context, page } = await openHarness({
    locale: 'en',
    script: (offered) => window.fakeCore.answer('launcher_update_status', offered),
    arg: OFFERED,
  });
  await dialog(page).getByRole('button', { name: 'Update' }).click();
  await settle(page);
  await eventually(() => phaseText(page)).toContain('The update could not be completed');
  expect(await page.locator('.update-dialog .notice').textContent()).toBe('Try again. Launcher will check the update and continue the installation.');

  await page.clock.runFor(60000);
  await settle(page);
  expect(await callsOf(page, 'launcher_update_status')).toHaveLength(2);
  expect(await phaseText(page)).toContain('The update could not be completed');

  await page.evaluate(() => window.fakeCore.answer('launcher_update_action', { status: 'upToDate' }));
  await dialog(page).getByRole('button', { name: 'Try again' }).click();
  await settle(page);
  expect((await callsOf(page, 'launcher_update_action')).map((args) => args.action)).toEqual(['download', 'check']);
  await eventually(() => dialog(page).count()).toBe(0);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('the status is read every second while the update is active and every minute otherwise', async () => {
  const { context, page } = await openHarness({
    script: () => window.fakeCore.answer('launcher_update_status', { status: 'downloading', progress: 5 }),
  });
  const reads = async () => (await callsOf(page, 'launcher_update_status')).length;
  expect(await reads()).toBe(1);
  for (const expected of [2, 3]) {
    await page.clock.runFor(1000);
    await settle(page);
    expect(await reads()).toBe(expected);
  }
  await page.evaluate(() => window.fakeCore.answer('launcher_update_status', { status: 'upToDate' }));
  await page.clock.runFor(1000);
  await settle(page);
  expect(await reads()).toBe(4);
  await page.clock.runFor(58000);
  expect(await reads()).toBe(4);
  await page.clock.runFor(2000);
  await settle(page);
  expect(await reads()).toBe(5);
  expect(page.errors).toEqual([]);
  await context.close();
});
