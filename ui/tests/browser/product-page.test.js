// The product page in the library behind the fake core: its states, its app menu and the recovery dialogs, with
// pictures in both languages and at the narrow widths of its layout.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, test } from 'vitest';
import { detailRecord, jobRecord, launchFailure, runtimeRecord } from '../support/product-records.js';
import { closeBrowser, newContext, openRoot } from './browser.js';
import { eventually } from './test-pages.js';

afterAll(closeBrowser);

// A scenario opens a whole signed-in page and waits on several conditions, each with its own deadline.
const SCENARIO_TIMEOUT_MS = 90000;

const SHOTS = fileURLToPath(new URL('../../build-artifacts/screenshots/', import.meta.url));
const MiB = 1024 * 1024;
const OFFER = { status: 'ordinaryAvailable', version: '0.2.16', releaseSequence: 7 };

const callsOf = (page, cmd) => page.evaluate((name) => window.fakeCore.callsOf(name).map((call) => call.args), cmd);

/**
 * Opens the library page of a signed-in shell whose product reads answer `detail` and `runtime` (changes to the
 * records of tests/support/product-records.js). `extra` is more set-up code run in the page with `core`.
 */
async function openProduct(locale, { detail = {}, runtime = {} } = {}, { extra = '', viewport } = {}) {
  const context = await newContext({ reducedMotion: 'reduce', ...(viewport ? { viewport } : {}) });
  await context.addInitScript((value) => localStorage.setItem('corvane.launcher.locale', value), locale);
  const setup = `(core) => {
    core.answer('launcher_initialize', { status: 'ready' });
    const runtime = ${JSON.stringify(runtimeRecord(runtime))};
    core.snapshot = runtime;
    const detail = ${JSON.stringify(detailRecord({ installedVersion: '0.2.15', ...detail }))};
    core.handle('managed_product_read', () => ({ value: { productKey: 'corvane-overlay', detail: structuredClone(detail), runtime: core.snapshot } }));
    ${extra}
  }`;
  const page = await openRoot(context, setup);
  await page.locator('.rail .rail-button').nth(1).click();
  await page.locator('#product-primary-action').waitFor();
  return { context, page };
}

async function picture(page, name) {
  await mkdir(SHOTS, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  const shot = await page.screenshot({ path: `${SHOTS}${name}.png` });
  expect(shot.length).toBeGreaterThan(10000);
}

// A disabled button that says why when pressed is disabled for the user, though still pressable; its reason is
// not part of its text.
const primaryOf = (page) =>
  page.locator('#product-primary-action').evaluate((button) => ({
    text: button.querySelector('.button-content').textContent.trim(),
    disabled: button.disabled || button.getAttribute('aria-disabled') === 'true',
    quiet: button.classList.contains('quiet-check'),
  }));

const STATES = [
  {
    name: 'ready',
    records: {},
    en: { primary: 'Launch Overlay', disabled: false, readiness: 'Installed' },
    ru: { primary: 'Запустить Overlay', disabled: false, readiness: 'Установлен' },
  },
  {
    name: 'dota-closed',
    records: { runtime: { dotaStatus: 'notRunning', canRequestLaunch: false } },
    en: { primary: 'Waiting for Dota 2', disabled: true, readiness: 'Waiting for Dota 2', text: 'Open Dota 2, then launch Overlay.' },
    ru: { primary: 'Ожидаем Dota 2', disabled: true, readiness: 'Ожидаем Dota 2', text: 'Запустите игру, затем откройте Overlay.' },
  },
  {
    name: 'downloading',
    records: { detail: { update: OFFER, canCancel: true, job: jobRecord({ receivedBytes: 5 * MiB, expectedBytes: 10 * MiB }) } },
    en: { primary: 'Downloading…', disabled: true, readiness: 'Installation in progress', text: '5.0 / 10.0 MiB', percent: '50%' },
    ru: { primary: 'Загрузка…', disabled: true, readiness: 'Установка выполняется', text: '5,0 / 10,0 МиБ', percent: '50%' },
  },
  {
    name: 'critical',
    records: { detail: { installedVersion: null, canPrepare: true, update: { status: 'criticalAvailable', version: '0.2.16', releaseSequence: 7 } } },
    en: { primary: 'Install Overlay', disabled: false, readiness: 'Ready to install', text: 'Required app update' },
    ru: { primary: 'Установить Overlay', disabled: false, readiness: 'Можно установить', text: 'Обязательное обновление приложения' },
  },
  {
    name: 'cancelled',
    records: { detail: { canResume: true, job: jobRecord({ state: 'cancelled' }), update: OFFER } },
    en: { primary: 'Try again', disabled: false, readiness: 'Download cancelled', text: 'You can start a new download when ready.' },
    ru: { primary: 'Повторить', disabled: false, readiness: 'Загрузка отменена', text: 'Новую загрузку можно начать, когда будете готовы.' },
  },
  {
    name: 'awaiting-exit',
    records: { detail: { update: OFFER, job: jobRecord({ state: 'awaitingExit' }) }, runtime: { overlayStatus: 'running', canRequestLaunch: false } },
    en: { primary: 'Stop Overlay', disabled: false, readiness: 'Overlay started', text: 'Finishing installation' },
    ru: { primary: 'Остановить Overlay', disabled: false, readiness: 'Overlay запущен', text: 'Завершение установки' },
  },
  {
    name: 'damaged',
    records: { detail: { repairRequired: true }, runtime: { canRequestLaunch: false } },
    en: { primary: 'Reinstall', disabled: false, readiness: 'Needs repair', text: 'Installation needs repair' },
    ru: { primary: 'Переустановить', disabled: false, readiness: 'Нужно восстановить', text: 'Нужно восстановить установку' },
  },
  {
    // The first install is never called an update, nor is its banner.
    name: 'first-install',
    records: {
      detail: { installedVersion: null, update: { ...OFFER, status: 'restartRequired', priority: 'ordinary' }, job: jobRecord({ state: 'staging' }) },
      runtime: { canRequestLaunch: false },
    },
    en: { primary: 'Preparing the installation', disabled: true, readiness: 'Installation in progress', text: 'Wait for the installation to finish, then launch the app.' },
    ru: { primary: 'Подготовка установки', disabled: true, readiness: 'Установка выполняется', text: 'Дождитесь завершения установки, затем запустите приложение.' },
  },
  {
    // A job failed for a cause the core knows: its card tells that cause, not the general entry of its word.
    name: 'failed-read-only',
    records: { detail: { update: OFFER, canPrepare: true, job: jobRecord({ state: 'failed', error: 'storage', reason: 'readOnly' }) } },
    en: { primary: 'Launch unavailable', disabled: true, readiness: 'Installation failed', text: 'The disk does not allow changes' },
    ru: { primary: 'Запуск недоступен', disabled: true, readiness: 'Установка не завершена', text: 'Диск не позволяет вносить изменения' },
  },
  {
    name: 'launch-failure',
    records: { runtime: { overlayStatus: 'unavailable', canRequestLaunch: false, lastLaunchFailure: launchFailure({ originalDrained: false }) } },
    en: { primary: 'State unavailable', disabled: true, readiness: 'Could not check Overlay', text: 'ZEL-LAUNCH-008' },
    ru: { primary: 'Состояние недоступно', disabled: true, readiness: 'Не удалось проверить Overlay', text: 'ZEL-LAUNCH-008' },
  },
];

describe('product states', { timeout: SCENARIO_TIMEOUT_MS }, () => {
  test.each(STATES.flatMap((state) => ['en', 'ru'].map((locale) => [state.name, locale, state])))('%s in %s', async (name, locale, state) => {
    const expected = state[locale];
    const { context, page } = await openProduct(locale, state.records);
    await eventually(() => primaryOf(page)).toMatchObject({ text: expected.primary, disabled: expected.disabled });
    await eventually(() => page.locator('.readiness-title').textContent()).toBe(expected.readiness);
    if (expected.text) await page.getByText(expected.text, { exact: true }).first().waitFor();
    if (expected.percent) expect(await page.locator('.job-percent').textContent()).toBe(expected.percent);
    await picture(page, `product-${name}-${locale}`);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('Dota 2 closed: the self-check tells the user to open the game', async () => {
    const { context, page } = await openProduct('en', STATES[1].records);
    await page.locator('.self-check summary').click();
    await eventually(() => page.locator('.self-check-text p').textContent()).toBe('Dota 2 is closed. Open the game, then launch Overlay.');
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test("\"Cancel download\" names the shown job's release and generation", async () => {
    const { context, page } = await openProduct('en', STATES[2].records);
    await page.getByRole('button', { name: 'Cancel download' }).click();
    await eventually(() => callsOf(page, 'managed_product_cancel')).toEqual([
      { request: { productKey: 'corvane-overlay', releaseSequence: 7, jobGeneration: 2 } },
    ]);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  // A press while the page reads the product in the background is not lost: the launch runs once the read ends.
  test('a background read keeps an enabled launch and its look; a press then launches once the read ends', async () => {
    const extra = `window.readsHeld = false;
      const original = () => ({ value: { productKey: 'corvane-overlay', detail: structuredClone(detail), runtime: core.snapshot } });
      core.handle('managed_product_read', () => (window.readsHeld ? new Promise((resolve) => { window.releaseRead = () => resolve(original()); }) : original()));`;
    const { context, page } = await openProduct('en', {}, { extra });
    await eventually(() => primaryOf(page)).toMatchObject({ text: 'Launch Overlay', disabled: false });
    await page.evaluate(() => (window.readsHeld = true));
    await page.getByRole('button', { name: 'Refresh library' }).click();
    await eventually(() => primaryOf(page)).toEqual({ text: 'Launch Overlay', disabled: false, quiet: true });
    await page.locator('#product-primary-action').click();
    expect(await callsOf(page, 'lifecycle_launch_overlay')).toEqual([]);
    await page.evaluate(() => {
      window.readsHeld = false;
      window.releaseRead?.();
    });
    await eventually(() => callsOf(page, 'lifecycle_launch_overlay')).toHaveLength(1);
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

// Open, and in place: a click while the menu still moves in may land beside it, and that closes it.
async function openMenu(page) {
  await page.locator('.settings-trigger').click();
  const menu = page.locator('.settings-menu:popover-open');
  await menu.waitFor();
  const moving = (element) =>
    element.getAnimations({ subtree: true }).filter((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime)).length;
  await expect.poll(() => menu.evaluate(moving)).toBe(0);
}

// A sign-out ends the session's installation or download: the account menu asks first while one runs, and only then.
describe('sign-out', { timeout: SCENARIO_TIMEOUT_MS }, () => {
  test.each([
    ['a download runs', 'en', { update: OFFER, canCancel: true, job: jobRecord() }, 'Stay signed in', 0],
    ['a download runs', 'ru', { update: OFFER, canCancel: true, job: jobRecord() }, 'Выйти', 1],
    ['an installation runs', 'en', { update: OFFER, job: jobRecord({ state: 'staging' }) }, 'Sign out', 1],
    ['nothing runs', 'en', {}, undefined, 1],
  ])('while %s (%s) it asks first; "%s" leaves %i sign-outs', async (_name, locale, detail, choice, signOuts) => {
    const { context, page } = await openProduct(locale, { detail });
    await page.locator('.profile-trigger').click();
    await page.locator('.account-menu button.logout').click();
    const dialog = page.locator('dialog[open]');
    if (choice) {
      // It says what happens: the job stops, and the next sign-in starts it over by itself (the release stays chosen).
      const says = {
        en: ['Signing out stops the installation', 'When you sign in again, the installation starts over by itself.'],
        ru: ['Выход остановит установку', 'После нового входа установка начнётся заново сама.'],
      };
      for (const words of says[locale]) await dialog.getByText(words, { exact: false }).waitFor();
      // The way that keeps the job has the focus: Enter does not end it.
      expect(await page.evaluate(() => document.activeElement?.closest('dialog') !== null && document.activeElement.classList.contains('stay-button'))).toBe(true);
      await dialog.getByRole('button', { name: choice, exact: true }).click();
      await eventually(() => dialog.count()).toBe(0);
    }
    await eventually(() => callsOf(page, 'launcher_logout')).toHaveLength(signOuts);
    await eventually(() => page.locator('.login-view').count()).toBe(signOuts);
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

describe('app menu and recovery dialogs', { timeout: SCENARIO_TIMEOUT_MS }, () => {
  test('"Launch with Dota 2" reads the setting on opening and switches it through the core', async () => {
    const { context, page } = await openProduct('en');
    await openMenu(page);
    const option = page.getByRole('menuitemcheckbox', { name: 'Launch with Dota 2' });
    await eventually(() => option.getAttribute('aria-checked')).toBe('false');
    await eventually(() => option.isEnabled()).toBe(true);
    await option.click();
    await eventually(() => option.getAttribute('aria-checked')).toBe('true');
    expect(await callsOf(page, 'lifecycle_get_dota_autostart')).toHaveLength(1);
    expect(await callsOf(page, 'lifecycle_set_dota_autostart')).toEqual([{ enabled: true }]);
    await picture(page, 'product-menu-en');
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('the keys open it at either end and move around it; Escape returns focus to the trigger, Tab moves on', async () => {
    const { context, page } = await openProduct('en');
    const trigger = page.locator('.settings-trigger');
    const shown = () => page.locator('.settings-menu').evaluate((menu) => menu.matches(':popover-open'));
    const focused = () =>
      page.evaluate(() => (document.activeElement.matches('.settings-trigger') ? 'trigger' : document.activeElement.textContent.trim()));

    await trigger.focus();
    await page.keyboard.press('ArrowUp');
    await eventually(focused).toBe('Report a problem');
    // The switch takes focus only once the core confirmed its value.
    await eventually(() => page.getByRole('menuitemcheckbox', { name: 'Launch with Dota 2' }).isEnabled()).toBe(true);
    for (const [key, text] of [
      ['ArrowDown', 'Launch with Dota 2'],
      ['ArrowUp', 'Report a problem'],
      ['Home', 'Launch with Dota 2'],
      ['ArrowDown', 'Check files'],
      ['End', 'Report a problem'],
      ['ArrowUp', 'Remove app'],
    ]) {
      await page.keyboard.press(key);
      expect(await focused(), key).toBe(text);
    }
    await page.keyboard.press('Escape');
    await eventually(shown).toBe(false);
    expect(await focused()).toBe('trigger');
    expect(await trigger.getAttribute('aria-expanded')).toBe('false');

    await page.keyboard.press('ArrowDown');
    await eventually(focused).toBe('Launch with Dota 2');
    await page.keyboard.press('Tab');
    await eventually(shown).toBe(false);
    expect(await focused()).toBe('Launch Overlay');

    // Opened by the pointer, the menu itself takes focus; the trigger closes it again.
    await trigger.click();
    await eventually(() => page.evaluate(() => document.activeElement.matches('.settings-menu'))).toBe(true);
    await trigger.click();
    await eventually(shown).toBe(false);
    expect(await focused()).toBe('trigger');
    expect(page.errors).toEqual([]);
    await context.close();
  });

  // Opened from the keyboard, the dialog's focus is on the check, not on its close button: Enter checks.
  test.each([
    ['en', 'Check files', 'All files are in order.'],
    ['ru', 'Проверка файлов', 'Все файлы в порядке.'],
  ])('in %s Enter right after opening Check files checks, and a clean check says so once', async (locale, item, verified) => {
    const extra = `core.answer('product_recovery', { status: 'verified', version: '0.2.15', backups: [] });`;
    const { context, page } = await openProduct(locale, {}, { extra });
    await openMenu(page);
    await page.getByRole('menuitem', { name: item }).click();
    const dialog = page.locator('dialog[open]');
    await eventually(() => page.evaluate(() => document.activeElement?.classList.contains('check-button'))).toBe(true);
    await page.keyboard.press('Enter');
    await eventually(() => dialog.locator('.state-text').textContent()).toBe(verified);
    expect(await dialog.count()).toBe(1);
    expect((await callsOf(page, 'product_recovery')).map((args) => args.request.operation.action)).toEqual(['verify']);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('the file check answers "busy" with its own text; reopened while it runs it shows "Ready to check"', async () => {
    const extra = `let calls = 0;
      core.handle('product_recovery', () => {
        calls += 1;
        if (calls === 1) return { error: 'busy' };
        return new Promise((resolve) => { window.finishCheck = () => resolve({ value: { status: 'verified' } }); });
      });`;
    const { context, page } = await openProduct('en', {}, { extra });
    await openMenu(page);
    await page.getByRole('menuitem', { name: 'Check files' }).click();
    const dialog = page.getByRole('dialog', { name: 'Check files' });
    await dialog.getByText('Ready to check').waitFor();
    await dialog.locator('.check-button').click();
    await dialog.getByText('Stop Overlay and wait for the current operation to finish, then try again.').waitFor();
    await picture(page, 'product-file-check-busy-en');

    await dialog.locator('.check-button').click();
    await eventually(() => page.evaluate(() => typeof window.finishCheck)).toBe('function');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await openMenu(page);
    await page.getByRole('menuitem', { name: 'Check files' }).click();
    await dialog.getByText('Ready to check').waitFor();
    await page.evaluate(() => window.finishCheck());
    await eventually(() => dialog.locator('.state-heading').textContent()).toBe('Ready to check');
    expect(await dialog.getByText('Check completed').count()).toBe(0);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('a damaged build: the file check says so and offers Reinstall, which repairs it from the page', async () => {
    const extra = `core.handle('product_recovery', ({ request }) =>
      request.operation.action === 'verify'
        ? { value: { status: 'repairRequired', version: '0.2.15', backups: [] } }
        : new Promise((resolve) => { window.finishRepair = () => resolve({ value: { status: 'repaired', version: '0.2.15', backups: [] } }); }));`;
    const { context, page } = await openProduct('en', { detail: { repairRequired: true }, runtime: { canRequestLaunch: false } }, { extra });
    await openMenu(page);
    expect(await page.locator('.settings-menu [role="menuitem"]').allTextContents()).toEqual(['Check files', 'Remove app', 'Report a problem']);
    await page.getByRole('menuitem', { name: 'Check files' }).click();
    const dialog = page.getByRole('dialog', { name: 'Check files' });
    await dialog.locator('.check-button').click();
    await dialog.getByText('Some files are missing or damaged. Reinstall the app from your library. Your settings will be preserved.').waitFor();
    // Where the files it checked are.
    await eventually(() => dialog.locator('.app-folder code').textContent()).toBe('/home/user/.local/share/gg.corvane.launcher/updates/corvane-overlay');
    await picture(page, 'product-file-check-damaged-en');
    await dialog.getByRole('button', { name: 'Reinstall' }).click();
    await eventually(() => dialog.isVisible()).toBe(false);
    await eventually(() => page.evaluate(() => typeof window.finishRepair)).toBe('function');
    expect((await callsOf(page, 'product_recovery')).map((args) => args.request.operation.action)).toEqual(['verify', 'repair']);
    await eventually(() => primaryOf(page)).toMatchObject({ text: 'Reinstall', disabled: true });
    await page.evaluate(() => window.finishRepair());
    await eventually(() => primaryOf(page)).toMatchObject({ text: 'Reinstall', disabled: false });
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('a refused Reinstall says why and offers Remove app, which opens the removal', async () => {
    const extra = `core.fail('product_recovery', { error: 'unavailable', reason: 'releaseUnavailable' });`;
    const { context, page } = await openProduct('en', { detail: { repairRequired: true }, runtime: { canRequestLaunch: false } }, { extra });
    await eventually(() => primaryOf(page)).toMatchObject({ text: 'Reinstall', disabled: false });
    await page.getByText('Press Reinstall to write the app files again, then launch Overlay.', { exact: false }).waitFor();
    await page.locator('#product-primary-action').click();
    const notice = page.getByRole('alert').filter({ hasText: 'Could not reinstall' });
    await notice.getByText('This version of Overlay can no longer be downloaded, so it cannot be written again. Remove the app, then install the version on offer.', { exact: false }).waitFor();
    // The page stays as it was, and its repair notice no longer sends the user to Reinstall.
    await eventually(() => primaryOf(page)).toMatchObject({ text: 'Reinstall', disabled: false });
    expect(await page.locator('.readiness-title').textContent()).toBe('Needs repair');
    await page.getByText('Remove the app, then install it again. Your settings are preserved.').waitFor();
    await picture(page, 'product-reinstall-refused-en');
    await notice.getByRole('button', { name: 'Remove app' }).click();
    await page.getByRole('dialog', { name: 'Remove app' }).waitFor();
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('a press that finds nothing to do is answered: Install with no release on offer', async () => {
    const { context, page } = await openProduct('ru', { detail: { installedVersion: null, canPrepare: true, update: { status: 'ordinaryAvailable', version: '0.2.16', releaseSequence: 7 } } }, {
      // The check finds the offer withdrawn.
      extra: `core.handle('updater_check', () => { detail.update = { status: 'temporarilyUnavailable' }; detail.canPrepare = false; return { value: null }; });`,
    });
    await eventually(() => primaryOf(page)).toMatchObject({ text: 'Установить Overlay', disabled: false });
    await page.locator('#product-primary-action').click();
    await page.getByRole('alert').filter({ hasText: 'Установка не началась' }).getByText('Сейчас нет доступной версии Overlay.', { exact: false }).waitFor();
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test.each([
    [
      'the root changed while running',
      { error: 'unavailable', reason: 'rootUnavailable' },
      'The app folder changed while Launcher was running and could not be opened again. Exit Launcher from its tray icon and open it again.',
    ],
    ['the disk refuses writes', { error: 'unavailable', reason: 'readOnly' }, 'The disk does not allow changes to the app files.'],
    ['an unexplained failure', 'unavailable', 'Could not check files. Try again. If it fails again, exit Launcher from its tray icon and open it again.'],
  ])('Check files refused because %s says what is true and what to do', async (_name, answer, said) => {
    const { context, page } = await openProduct('en', {}, { extra: `core.fail('product_recovery', ${JSON.stringify(answer)});` });
    await openMenu(page);
    await page.getByRole('menuitem', { name: 'Check files' }).click();
    const dialog = page.getByRole('dialog', { name: 'Check files' });
    await dialog.locator('.check-button').click();
    await dialog.getByText('Check not completed').waitFor();
    await dialog.getByText(said, { exact: false }).waitFor();
    expect(await dialog.getByText('If installation is in progress', { exact: false }).count()).toBe(0);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test.each([
    ['en', 'Check files', 'Nothing to check', 'Close', 'Install Overlay'],
    ['ru', 'Проверка файлов', 'Нечего проверять', 'Закрыть', 'Установить Overlay'],
  ])('%s: a check that finds the build gone offers only to close, and the page then offers Install', async (locale, title, heading, close, install) => {
    // The build left the app folder: the check is refused, and the read after it shows nothing installed and the
    // release on offer.
    const extra = `core.handle('product_recovery', () => {
      Object.assign(detail, { installedVersion: null, canPrepare: true, update: ${JSON.stringify(OFFER)} });
      return { error: 'invalidConfiguration' };
    });`;
    const { context, page } = await openProduct(locale, {}, { extra });
    await openMenu(page);
    await page.getByRole('menuitem', { name: title }).click();
    const dialog = page.getByRole('dialog', { name: title });
    await dialog.locator('.check-button').click();
    await dialog.getByText(heading).waitFor();
    // Checking again would only repeat the same answer: the one control below the text closes the window.
    const actions = dialog.locator('.dialog-actions button');
    await eventually(async () => (await actions.allTextContents()).map((text) => text.trim())).toEqual([close]);
    await actions.click();
    await eventually(() => dialog.isVisible()).toBe(false);
    await eventually(() => primaryOf(page)).toMatchObject({ text: install, disabled: false });
    expect((await callsOf(page, 'product_recovery')).length).toBe(1);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  // What stands in the way is named relative to the app folder: the dialog says where that is and opens it in the
  // file manager, or says that none opened it, the path left to copy.
  test.each([
    ['opens the folder', null, undefined],
    ['says that no file manager opened it', 'failed', 'Файловый менеджер не открыл папку. Скопируйте путь и откройте её самостоятельно.'],
  ])("Remove app refused over entries that are not the launcher's names each of them, and %s", async (_name, failure, note) => {
    const entries = ['staging/notes.txt', 'versions/junk'];
    const refusal = `core.fail('product_recovery', { error: 'invalidConfiguration', reason: 'strangers', entries: ${JSON.stringify(entries)}, more: 2 });`;
    const extra = failure ? `${refusal} core.fail('launcher_open_link', null);` : refusal;
    const { context, page } = await openProduct('ru', {}, { extra });
    await openMenu(page);
    await page.getByRole('menuitem', { name: 'Удалить приложение' }).click();
    const dialog = page.getByRole('dialog', { name: 'Удаление приложения' });
    await dialog.locator('.zel-button.danger').click();
    const alert = dialog.getByRole('alert');
    await alert.getByText('Переместите их из папки и повторите попытку', { exact: false }).waitFor();
    expect(await alert.locator('.refusal-entries li').allTextContents()).toEqual([...entries, 'и ещё 2']);
    const place = alert.locator('.app-folder');
    await eventually(() => place.locator('code').textContent()).toBe('/home/user/.local/share/gg.corvane.launcher/updates/corvane-overlay');
    if (!failure) await picture(page, 'product-removal-strangers-ru');
    await place.getByRole('button', { name: 'Открыть папку' }).click();
    await eventually(() => callsOf(page, 'launcher_open_link')).toEqual([{ target: 'appFolder' }]);
    if (note) await place.getByText(note).waitFor();
    else expect(await place.locator('.app-folder-note').count()).toBe(0);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('a removal that succeeds after its dialog was closed still reloads the library', async () => {
    const extra = `core.handle('product_recovery', () => new Promise((resolve) => { window.finishRemoval = () => resolve({ value: { status: 'uninstalled' } }); }));`;
    const { context, page } = await openProduct('en', {}, { extra });
    await openMenu(page);
    await page.getByRole('menuitem', { name: 'Remove app' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove app' });
    await dialog.locator('.zel-button.danger').click();
    await eventually(() => page.evaluate(() => typeof window.finishRemoval)).toBe('function');
    await dialog.getByRole('button', { name: 'Close' }).click();
    const reads = (await callsOf(page, 'product_library_read')).length;
    await page.evaluate(() => window.finishRemoval());
    await eventually(async () => (await callsOf(page, 'product_library_read')).length).toBeGreaterThan(reads);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('"Report a problem" opens the manual report panel in its dialog', async () => {
    const { context, page } = await openProduct('ru');
    await openMenu(page);
    await page.getByRole('menuitem', { name: 'Сообщить о проблеме' }).click();
    const dialog = page.getByRole('dialog', { name: 'Сообщить о проблеме' });
    await dialog.locator('.support-issue.manual textarea').waitFor();
    await picture(page, 'product-report-ru');
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('without an installation the menu offers only the switch and the report', async () => {
    const { context, page } = await openProduct('en', { detail: { installedVersion: null, canPrepare: true } });
    await openMenu(page);
    expect(await page.locator('.settings-menu [role="menuitem"]').allTextContents()).toEqual(['Report a problem']);
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

describe('narrow product sections', { timeout: SCENARIO_TIMEOUT_MS }, () => {
  // The content column is the window less the rail (58 px) and the list; below 680 px the list moves on top.
  test.each([
    [870, 640],
    [750, 520],
    [458, 400],
  ])('at a window width of %i px (product section about %i px) every action stays within the page', async (width, section) => {
    const { context, page } = await openProduct('en', STATES[2].records, { viewport: { width, height: 720 } });
    await eventually(() => primaryOf(page)).toMatchObject({ text: 'Downloading…' });
    const measured = await page.locator('.product-page').evaluate((element) => element.getBoundingClientRect().width);
    expect(Math.abs(measured - section)).toBeLessThan(section * 0.12);
    const overflow = await page.evaluate(() =>
      [...document.querySelectorAll('.action-area .zel-button, .settings-trigger')].filter((element) => {
        const box = element.getBoundingClientRect();
        const area = element.closest('.action-area').getBoundingClientRect();
        return box.left < area.left - 0.5 || box.right > area.right + 0.5;
      }).length,
    );
    expect(overflow).toBe(0);
    await picture(page, `product-narrow-${section}-en`);
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

describe('information tabs', { timeout: SCENARIO_TIMEOUT_MS }, () => {
  const selected = (page) => page.locator('[role="tab"][aria-selected="true"]').getAttribute('id');
  const focused = (page) => page.evaluate(() => document.activeElement?.id);

  test('the tab list follows the arrow, Home and End keys and moves the focus with the selection', async () => {
    const { context, page } = await openProduct('en');
    const overview = page.locator('#product-tab-overview');
    expect(await overview.getAttribute('aria-controls')).toBe('product-overview');
    expect(await page.locator('#product-overview').getAttribute('role')).toBe('tabpanel');
    await overview.focus();
    for (const [key, expected] of [
      ['ArrowLeft', 'product-tab-version'],
      ['ArrowRight', 'product-tab-overview'],
      ['ArrowRight', 'product-tab-video'],
      ['End', 'product-tab-version'],
      ['Home', 'product-tab-overview'],
    ]) {
      await page.keyboard.press(key);
      await eventually(() => selected(page)).toBe(expected);
      expect(await focused(page)).toBe(expected);
    }
    expect(await page.locator('[role="tab"][tabindex="0"]').count()).toBe(1);
    expect(await page.locator('#product-version').evaluate((panel) => panel.hidden)).toBe(true);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test.each([
    ['en', 'Installed version', '18 Nov 2026', '27 Oct 2026'],
    ['ru', 'Установленная версия', '18 нояб. 2026 г.', '27 окт. 2026 г.'],
  ])('in %s the version tab of an installed 0.2.15 shows its notes and seven dated releases', async (locale, qualifier, first, last) => {
    const { context, page } = await openProduct(locale);
    await page.locator('#product-tab-version').click();
    const panel = page.locator('#product-version');
    await eventually(() => panel.locator('.qualifier').textContent()).toBe(qualifier);
    expect(await page.locator('.version-badge').textContent()).toBe('0.2.15');
    const versions = await panel.locator('.history-version').evaluateAll((items) => items.map((item) => item.firstChild.textContent.trim()));
    expect(versions).toEqual(['0.2.14', '0.2.13', '0.2.12', '0.2.11', '0.2.10', '0.2.9', '0.2.8']);
    const dates = (await panel.locator('time').allTextContents()).map((text) => text.replace(/\u00a0/g, ' '));
    expect([dates[0], dates.at(-1)]).toEqual([first, last]);
    expect(await panel.getByText('0.2.6').count()).toBe(0);
    await picture(page, `product-version-${locale}`);
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

// The walkthrough player against a 3 s clip and a two-cue caption track served by the test server at the media
// paths (tests/fixtures/media); the pages are built to take the video from their own origin.
describe('walkthrough video', { timeout: SCENARIO_TIMEOUT_MS }, () => {
  const player = (page) => page.locator('.overview-player');
  const media = (page, probe) => page.locator('.overview-player video').evaluate(probe);
  // Whether any of the clip has played. It runs 3 s, so on a slow machine it can reach its end, and pause there,
  // between two looks at the element: a look for "not paused" would miss a play that happened.
  const hasPlayed = (video) => video.played.length > 0 && video.played.end(video.played.length - 1) > 0;
  const timeText = (page) => page.locator('.overview-player .time').textContent();

  async function openVideo(locale = 'en') {
    const opened = await openProduct(locale);
    expect(await player(opened.page).count()).toBe(0);
    await opened.page.locator('#product-tab-video').click();
    await player(opened.page).waitFor();
    return opened;
  }

  // Holds every play() of the page until the test settles it with `settlePlay(page, outcome)`.
  const holdPlays = (page) =>
    page.evaluate(() => {
      const play = HTMLMediaElement.prototype.play;
      window.heldPlays = [];
      HTMLMediaElement.prototype.play = function held() {
        return new Promise((resolve, reject) => window.heldPlays.push({ run: () => play.call(this).then(resolve, reject), reject }));
      };
    });
  const settlePlay = (page, index, outcome) =>
    page.evaluate(
      ([at, how]) => (how === 'play' ? window.heldPlays[at].run() : window.heldPlays[at].reject(new DOMException('refused', how))),
      [index, outcome],
    );

  test.each([
    ['en', 'Watch the walkthrough', 'Play', 'Pause'],
    ['ru', 'Смотреть видеообзор', 'Воспроизвести', 'Пауза'],
  ])('in %s it is made on the first opening of its tab, plays from the cover and pauses when the tab is left', async (locale, watch, play, pause) => {
    const { context, page } = await openVideo(locale);
    const surface = page.locator('.overview-player .surface');
    expect(await surface.getAttribute('aria-label')).toBe(watch);
    // Nothing is loaded before the first press, so the duration is unknown and the total is the nominal one.
    expect(await timeText(page)).toBe('0:00 / 0:55');
    expect(await page.locator('.overview-player .seek').isDisabled()).toBe(true);
    expect(await media(page, (video) => [video.volume, video.preload, video.controls])).toEqual([0.3, 'none', false]);

    await surface.click();
    await eventually(() => media(page, hasPlayed)).toBe(true);
    await eventually(() => timeText(page)).toMatch(/ \/ 0:02$/);
    expect(await page.evaluate(() => document.activeElement?.classList.contains('play'))).toBe(true);
    expect(await page.locator('.overview-player .play').getAttribute('aria-label')).toBe(pause);
    expect(await surface.getAttribute('tabindex')).toBe('-1');

    await page.locator('#product-tab-overview').click();
    await eventually(() => media(page, (video) => video.paused)).toBe(true);
    expect(await player(page).count()).toBe(1);
    await page.locator('#product-tab-video').click();
    expect(await page.locator('.overview-player .play').getAttribute('aria-label')).toBe(play);
    expect(await media(page, (video) => video.paused)).toBe(true);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test.each([['play'], ['NotAllowedError'], ['AbortError']])(
    'a start overtaken by a second press stays stopped when it ends late with %s, and shows no error',
    async (outcome) => {
      const { context, page } = await openVideo();
      await holdPlays(page);
      const playButton = page.locator('.overview-player .play');
      await playButton.click();
      await eventually(() => page.evaluate(() => window.heldPlays.length)).toBe(1);
      await playButton.click();
      await settlePlay(page, 0, outcome);
      await eventually(() => media(page, (video) => video.paused && !video.seeking)).toBe(true);
      // A later check, after any late play event of the stale start has been handled.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(await media(page, (video) => video.paused)).toBe(true);
      expect(await page.locator('.play-error').count()).toBe(0);
      expect(page.errors).toEqual([]);
      await context.close();
    },
  );

  test('a refused start shows the error line; the next press tries again and plays', async () => {
    const { context, page } = await openVideo();
    await holdPlays(page);
    const playButton = page.locator('.overview-player .play');
    await playButton.click();
    await eventually(() => page.evaluate(() => window.heldPlays.length)).toBe(1);
    await settlePlay(page, 0, 'NotAllowedError');
    await eventually(() => page.locator('.play-error').textContent()).toBe('Playback could not start. Press Play to try again.');
    await playButton.click();
    await eventually(() => page.evaluate(() => window.heldPlays.length)).toBe(2);
    expect(await page.locator('.play-error').count()).toBe(0);
    await settlePlay(page, 1, 'play');
    await eventually(() => media(page, hasPlayed)).toBe(true);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('an unreachable video shows the error line; once it is back the next press reloads it and plays', async () => {
    const { context, page } = await openVideo();
    await context.route('**/media/corvane-overlay-v6.mp4', (route) => route.abort());
    await page.locator('.overview-player .surface').click();
    await eventually(() => page.locator('.play-error').count()).toBe(1);
    await context.unroute('**/media/corvane-overlay-v6.mp4');
    await page.locator('.overview-player .play').click();
    await eventually(() => media(page, hasPlayed)).toBe(true);
    expect(await page.locator('.play-error').count()).toBe(0);
    // The aborted request is the page's one expected load failure.
    expect(page.errors.filter((error) => !error.includes('Failed to load resource'))).toEqual([]);
    await context.close();
  });

  test('a play from outside the player (a media key) is undone while its controls are in use', async () => {
    const { context, page } = await openVideo();
    // The outside caller's own play() is cut short by the player's pause.
    expect(await media(page, (video) => video.play().then(() => 'played', (error) => error.name))).toBe('AbortError');
    expect(await media(page, (video) => video.paused)).toBe(true);
    expect(await page.locator('.overview-player .surface').getAttribute('aria-label')).toBe('Watch the walkthrough');
    expect(page.errors).toEqual([]);
    await context.close();
  });

  // A captions file that is missing or holds no cue leaves the switch off, and says so.
  test.each([
    ['missing', (route) => route.fulfill({ status: 404, body: '' })],
    ['empty', (route) => route.fulfill({ status: 200, contentType: 'text/vtt', body: 'WEBVTT\n\n' })],
  ])('a captions file that is %s turns the switch off again with a word', async (_name, answer) => {
    const { context, page } = await openVideo();
    await context.route('**/media/corvane-overlay-v6.ru.vtt', answer);
    const captions = page.locator('.overview-player .captions');
    await captions.click();
    await eventually(() => page.locator('.captions-missing').textContent()).toBe('Russian captions are not available for this video yet.');
    expect(await captions.getAttribute('aria-pressed')).toBe('false');
    expect(await media(page, (video) => video.textTracks[0].mode)).toBe('disabled');
    // A press again says the same, and does not turn it on.
    await captions.click();
    expect(await captions.getAttribute('aria-pressed')).toBe('false');
    expect(page.errors.filter((error) => !error.includes('Failed to load resource'))).toEqual([]);
    await context.close();
  });

  test('captions, the speed cycle and the sound controls', async () => {
    const { context, page } = await openVideo();
    const captions = page.locator('.overview-player .captions');
    const speed = page.locator('.overview-player .speed');
    const mute = page.locator('.overview-player .mute');
    const volume = page.locator('.overview-player .volume');

    expect(await captions.getAttribute('aria-pressed')).toBe('false');
    await captions.click();
    expect(await captions.getAttribute('aria-pressed')).toBe('true');
    // Once the track has loaded, its cues sit five lines up, clear of the control bar.
    await eventually(() => media(page, (video) => [...(video.textTracks[0].cues ?? [])].map((cue) => cue.line))).toEqual([-5, -5]);
    await captions.click();
    expect(await captions.getAttribute('aria-pressed')).toBe('false');
    expect(await media(page, (video) => video.textTracks[0].mode)).toBe('disabled');

    for (const [shown, rate] of [['1.25×', 1.25], ['1.5×', 1.5], ['2×', 2], ['1×', 1]]) {
      await speed.click();
      await eventually(() => speed.textContent()).toBe(shown);
      expect(await speed.getAttribute('aria-label')).toBe(`Playback speed ${shown}`);
      expect(await media(page, (video) => video.playbackRate)).toBe(rate);
    }

    expect([await volume.inputValue(), await mute.getAttribute('aria-label')]).toEqual(['0.3', 'Mute']);
    await mute.click();
    await eventually(() => volume.inputValue()).toBe('0');
    expect([await mute.getAttribute('aria-label'), await volume.getAttribute('aria-valuetext')]).toEqual(['Unmute', '0%']);
    await mute.click();
    await eventually(() => volume.inputValue()).toBe('0.3');
    await volume.fill('0');
    await eventually(() => media(page, (video) => video.volume)).toBe(0);
    expect(await mute.getAttribute('aria-label')).toBe('Unmute');
    await mute.click();
    await eventually(() => media(page, (video) => [video.volume, video.muted])).toEqual([0.3, false]);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test.each([
    ['the player box', null, { fullscreen: true, webkitCalls: 0, nativeControls: false }],
    [
      "the element's own fullscreen when the request is refused",
      () => {
        HTMLElement.prototype.requestFullscreen = () => Promise.reject(new TypeError('refused'));
        window.webkitCalls = 0;
        HTMLVideoElement.prototype.webkitEnterFullscreen = () => (window.webkitCalls += 1);
      },
      { fullscreen: false, webkitCalls: 1, nativeControls: false },
    ],
    [
      'the native controls when neither exists',
      () => {
        Object.defineProperty(Document.prototype, 'fullscreenEnabled', { get: () => false });
        window.webkitCalls = 0;
        delete HTMLVideoElement.prototype.webkitEnterFullscreen;
      },
      { fullscreen: false, webkitCalls: 0, nativeControls: true },
    ],
  ])('fullscreen takes %s', async (_name, limit, expected) => {
    const { context, page } = await openVideo();
    if (limit) await page.evaluate(limit);
    await page.locator('.overview-player .fullscreen-button').click();
    const state = () =>
      page.evaluate(() => ({
        fullscreen: document.fullscreenElement?.classList.contains('overview-player') === true,
        webkitCalls: window.webkitCalls ?? 0,
        nativeControls: document.querySelector('.overview-player video').controls && !document.querySelector('.overview-player .controls'),
      }));
    await eventually(state).toEqual(expected);
    if (expected.fullscreen) {
      const button = page.locator('.overview-player .fullscreen-button');
      await eventually(() => button.getAttribute('aria-label')).toBe('Exit fullscreen');
      await button.click();
      await eventually(() => page.evaluate(() => document.fullscreenElement === null)).toBe(true);
      await eventually(() => button.getAttribute('aria-label')).toBe('Fullscreen');
    }
    expect(page.errors).toEqual([]);
    await context.close();
  });
});
