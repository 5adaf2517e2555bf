import { afterAll, expect, test, vi } from 'vitest';
import { launcherVersion } from '../../src/lib/version.js';
import { DEFAULT_SNAPSHOT } from '../support/fake-core.js';
import { closeBrowser } from './browser.js';
import { callsOf, openHarness, SCENARIO_DEADLINE_MS, settle } from './settings-harness.js';
import { eventually } from './test-pages.js';

afterAll(closeBrowser);

// Each scenario takes many round trips to the page; a machine under heavy load needs a generous deadline.
vi.setConfig({ testTimeout: SCENARIO_DEADLINE_MS });

const SNAPSHOT = { ...DEFAULT_SNAPSHOT, revision: 1 };

const saveState = (page) => page.locator('.save-state').textContent();

test('the start-at-sign-in switch moves only when the core confirms, saying "Saving…" and then "Saved"', async () => {
  const { context, page } = await openHarness({
    script: (snapshot) => {
      window.fakeCore.snapshot = snapshot;
      window.fakeCore.handle('lifecycle_set_autostart', () => new Promise((resolve) => (window.answerAutostart = resolve)));
    },
    arg: SNAPSHOT,
  });
  const toggle = page.getByRole('switch', { name: 'Start when you sign in' });
  expect(await page.locator('.tray-setting').textContent()).toContain('Zel starts when you sign in to your desktop and is ready at once.');
  await page.locator('.tray-setting .track').click();
  await settle(page);
  expect(await toggle.isChecked()).toBe(false);
  expect((await saveState(page)).trim()).toBe('Saving…');
  expect(await toggle.isDisabled()).toBe(true);
  await page.locator('.tray-setting .track').click({ force: true });
  await settle(page);
  expect(await callsOf(page, 'lifecycle_set_autostart')).toEqual([{ enabled: true }]);

  await page.evaluate((snapshot) => window.answerAutostart({ value: { ...snapshot, revision: 2, autostartEnabled: true } }), SNAPSHOT);
  await settle(page);
  await eventually(() => toggle.isChecked()).toBe(true);
  expect((await saveState(page)).trim()).toBe('Saved');
  expect(await toggle.isEnabled()).toBe(true);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a rejected change keeps the switch and shows the alert without "Saved"', async () => {
  const { context, page } = await openHarness({
    script: (snapshot) => {
      window.fakeCore.snapshot = snapshot;
      window.fakeCore.fail('lifecycle_set_autostart', 'denied');
    },
    arg: SNAPSHOT,
  });
  await page.locator('.tray-setting .track').click();
  await settle(page);
  await eventually(() => page.getByRole('alert').textContent()).toContain('Could not change startup settings. Try again.');
  expect((await saveState(page)).trim()).toBe('');
  expect(await page.getByRole('switch', { name: 'Start when you sign in' }).isChecked()).toBe(false);
  expect(page.errors).toEqual([]);
  await context.close();
});

test.each([
  ['en', 'Start when you sign in', 'Could not read startup settings.'],
  ['ru', 'Запускать при входе в систему', 'Не удалось прочитать настройки автозапуска.'],
])('in "%s", unreadable startup settings disable the switch', async (locale, name, description) => {
  const { context, page } = await openHarness({
    locale,
    script: (snapshot) => (window.fakeCore.snapshot = { ...snapshot, autostartAvailable: false }),
    arg: SNAPSHOT,
  });
  const toggle = page.getByRole('switch', { name });
  expect(await page.locator('.tray-setting').textContent()).toContain(description);
  expect(await toggle.isDisabled()).toBe(true);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('the header shows the build version, and choosing English changes the whole page at once', async () => {
  const { context, page } = await openHarness({ locale: 'ru' });
  expect(launcherVersion).toBeDefined();
  expect(await page.locator('.edition-version').textContent()).toBe(launcherVersion);
  expect(await page.locator('.settings-panel h1').textContent()).toBe('Настройки');
  expect(await page.locator('.launcher-update h3').textContent()).toBe(`Новое в Launcher ${launcherVersion}`);

  await page.getByRole('combobox', { name: 'Язык' }).click();
  await page.getByRole('option', { name: 'English' }).click();
  await eventually(() => page.locator('.settings-panel h1').textContent()).toBe('Settings');
  expect(await page.locator('.tray-note').textContent()).toContain('Closing the window keeps Zel in the tray.');
  expect(await page.locator('.launcher-update h3').textContent()).toBe(`New in Launcher ${launcherVersion}`);
  const previous = page.locator('.launcher-update .previous');
  expect(await previous.locator('summary').textContent()).toContain('Previous updates');
  expect(await previous.locator('.previous-entry').count()).toBe(3);
  expect(await page.locator('.launcher-update .status-line').textContent()).toBe('You have the latest version.');
  expect(await page.getByRole('combobox', { name: 'Language' }).textContent()).toContain('English');
  expect(page.errors).toEqual([]);
  await context.close();
});

const OFFER = { version: '1.5.0', releaseSequence: 7 };

test('the overlay update section offers defer and confirm only where the offer allows them', async () => {
  const { context, page } = await openHarness();
  const section = page.locator('.update-status');
  const cases = [
    [{ status: 'ordinaryAvailable', ...OFFER }, 'Update available', ['Defer once', 'Update Overlay'], ''],
    [{ status: 'ordinaryDeferred', ...OFFER, deferredUntilSeconds: 100 }, 'Update deferred', ['Update Overlay'], 'You can install the update now.'],
    [{ status: 'criticalAvailable', ...OFFER }, 'Critical update available', ['Update Overlay'], 'Launch will be available'],
    [{ status: 'restartRequired', ...OFFER, priority: 'critical' }, 'Finish installing the product', [], 'Launch will be available'],
    [{ status: 'current' }, 'No updates found', [], ''],
  ];
  for (const [record, line, buttons, hint] of cases) {
    await page.evaluate((answer) => window.fakeCore.answer('updater_status', answer), record);
    await page.clock.runFor(10000);
    await settle(page);
    await eventually(() => section.locator('.state-line').textContent()).toBe(line);
    expect((await section.getByRole('button').allTextContents()).map((label) => label.trim())).toEqual(buttons);
    expect(await section.locator('.version-row').count()).toBe(record.version ? 1 : 0);
    expect((await section.locator('.hint').allTextContents()).join('')).toContain(hint);
  }

  await page.evaluate((answer) => window.fakeCore.answer('updater_status', answer), cases[0][0]);
  await page.clock.runFor(10000);
  await settle(page);
  await section.getByRole('button', { name: 'Defer once' }).click();
  await settle(page);
  expect(await callsOf(page, 'updater_defer')).toEqual([{ expectedReleaseSequence: 7 }]);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('the start-up notice offers the launcher update check, in Russian too', async () => {
  const { context, page } = await openHarness({
    locale: 'ru',
    script: () => {
      window.fakeCore.answer('updater_status', { status: 'startupUnavailable' });
      window.fakeCore.handle('launcher_update_action', () => new Promise(() => {}));
    },
  });
  const notice = page.locator('.section-help');
  expect(await notice.locator('h2').textContent()).toBe('Не удалось подготовить Overlay');
  expect(await page.locator('.update-status .state-line').textContent()).toBe('Статус обновления недоступен');
  const check = notice.getByRole('button', { name: 'Проверить обновление лаунчера' });
  await check.click();
  await settle(page);
  expect(await callsOf(page, 'launcher_update_action')).toEqual([{ action: 'check' }]);
  expect(await check.isDisabled()).toBe(true);
  expect(await page.locator('.launcher-update').getByRole('button', { name: 'Проверить обновления' }).isDisabled()).toBe(true);
  expect(await page.locator('.launcher-update .status-line').textContent()).toBe('Проверяем обновления…');

  await page.evaluate(() => window.fakeCore.answer('updater_status', { status: 'current' }));
  await page.clock.runFor(10000);
  await settle(page);
  await eventually(() => notice.count()).toBe(0);
  expect(page.errors).toEqual([]);
  await context.close();
});
