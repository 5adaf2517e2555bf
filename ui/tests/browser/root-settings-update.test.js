// The settings page, the launcher's own update dialog and the start-up notice as the real root view holds them,
// behind the fake core: the values each one shows come from the root's stores and status channel.
import { afterAll, expect, test, vi } from 'vitest';
import { launcherVersion } from '../../src/lib/version.js';
import { DEFAULT_SNAPSHOT } from '../support/fake-core.js';
import { closeBrowser, newContext, openRoot } from './browser.js';
import { callsOf } from './settings-harness.js';
import { eventually } from './test-pages.js';

afterAll(closeBrowser);

// A whole signed-in scenario takes many round trips to the page; a loaded machine needs a generous deadline.
vi.setConfig({ testTimeout: 120000 });

const SNAPSHOT = { ...DEFAULT_SNAPSHOT, revision: 1 };
const RUNNING = { ...SNAPSHOT, dotaStatus: 'running', overlayStatus: 'running' };
const OFFERED = { status: 'available', version: '0.2.68', required: false, automatic: false };

const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent.trim());
const inert = (page) => page.locator('.workspace-region').evaluate((region) => region.inert);
const dialog = (page) => page.locator('.update-dialog');

/** Opens the root signed in; `script(core, arg)` scripts the fake core further before the root starts. */
async function openSignedIn(script = () => {}, arg = null) {
  const context = await newContext({ reducedMotion: 'reduce' });
  // The page's policy admits no eval: the script travels as source text inside the init script.
  await context.addInitScript(`window.beforeRootStart = (core) => {
    core.answer('launcher_initialize', { status: 'ready' });
    core.answer('launcher_account_workspace', { schemaVersion: 1, email: 'player@example.com' });
    (${script.toString()})(core, ${JSON.stringify(arg)});
  };`);
  const page = await openRoot(context);
  await page.locator('.rail').waitFor();
  return { context, page };
}

test('the settings page from the rail shows the version and a start switch that follows the core', async () => {
  const { context, page } = await openSignedIn(
    (core, snapshot) => {
      core.snapshot = snapshot;
      core.handle('lifecycle_set_autostart', (args) => ({ value: { ...snapshot, revision: 2, autostartEnabled: args.enabled } }));
    },
    SNAPSHOT,
  );
  // Not built before its first visit.
  const settings = page.locator('.settings-page');
  expect(await settings.count()).toBe(0);

  await page.getByRole('button', { name: 'Настройки', exact: true }).click();
  await eventually(() => settings.getAttribute('hidden')).toBe(null);
  await eventually(() => focusedText(page)).toBe('Настройки');
  expect(await settings.getByRole('heading', { level: 1 }).textContent()).toBe('Настройки');
  expect(await settings.locator('.edition-version').textContent()).toBe(launcherVersion);

  const toggle = settings.getByRole('switch', { name: 'Запускать при входе в систему' });
  await eventually(() => toggle.isEnabled()).toBe(true);
  expect(await toggle.isChecked()).toBe(false);
  await settings.locator('.tray-setting .track').click();
  await eventually(() => toggle.isChecked()).toBe(true);
  expect(await callsOf(page, 'lifecycle_set_autostart')).toEqual([{ enabled: true }]);
  expect(await settings.getByRole('alert').count()).toBe(0);

  // A refused change keeps the switch where the core left it and says so on the page.
  await page.evaluate(() => window.fakeCore.fail('lifecycle_set_autostart', 'denied'));
  await eventually(() => toggle.isEnabled()).toBe(true);
  await settings.locator('.tray-setting .track').click();
  await eventually(() => settings.getByRole('alert').textContent()).toContain('Не удалось изменить автозапуск');
  expect(await toggle.isChecked()).toBe(true);
  expect(await callsOf(page, 'lifecycle_set_autostart')).toEqual([{ enabled: true }, { enabled: false }]);

  // The language chosen on the page is the whole window's.
  await settings.getByRole('combobox').first().click();
  await page.getByRole('option', { name: 'English' }).click();
  await eventually(() => settings.getByRole('heading', { level: 1 }).textContent()).toBe('Settings');
  expect(await page.getByRole('button', { name: 'Settings', exact: true }).count()).toBe(1);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a launcher update offered by the core covers the root view until it is taken', async () => {
  const { context, page } = await openSignedIn((core, offered) => {
    core.answer('launcher_update_status', offered);
    core.answer('launcher_update_action', { status: 'upToDate' });
  }, OFFERED);
  await eventually(() => dialog(page).isVisible()).toBe(true);
  expect(await dialog(page).locator('p.detail').textContent()).toBe('Новая версия 0.2.68');
  await eventually(() => inert(page)).toBe(true);
  await eventually(() => page.evaluate(() => document.activeElement?.className)).toContain('update-dialog');

  await dialog(page).getByRole('button', { name: 'Обновить' }).click();
  await eventually(() => dialog(page).count()).toBe(0);
  expect(await callsOf(page, 'launcher_update_action')).toEqual([{ action: 'download' }]);
  await eventually(() => inert(page)).toBe(false);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('a ready update waits for the running overlay, and installs once the root has stopped it', async () => {
  const { context, page } = await openSignedIn(
    (core, running) => {
      core.snapshot = running;
      core.answer('launcher_update_status', { status: 'ready', version: '0.2.68', required: false, automatic: false });
      core.handle('launcher_update_action', () => ({ value: { status: 'installing', version: '0.2.68' } }));
      core.handle('lifecycle_stop_overlay', () => {
        window.releaseStop = () => core.setSnapshot({ ...running, revision: 3, dotaStatus: 'notRunning', overlayStatus: 'stopped' });
        return { value: { ...running, revision: 2, overlayStatus: 'stopping' } };
      });
    },
    RUNNING,
  );
  const stop = dialog(page).getByRole('button', { name: 'Остановить Overlay и продолжить' });
  await eventually(() => stop.isEnabled()).toBe(true);
  expect(await dialog(page).locator('.notice').textContent()).toBe('Overlay активен. Остановите его, чтобы продолжить обновление.');
  await dialog(page).getByRole('button', { name: 'Остановить Overlay и продолжить' }).click();
  await eventually(() => dialog(page).locator('.notice').textContent()).toBe('Ждём завершения Overlay. Обновление продолжится автоматически.');
  expect(await callsOf(page, 'launcher_update_action')).toEqual([]);

  // The overlay's end reaches the page only through the status channel; only then is the install offered.
  expect(await dialog(page).getByRole('button', { name: 'Обновить' }).count()).toBe(0);
  await page.evaluate(() => window.releaseStop());
  await eventually(() => dialog(page).locator('.notice').count()).toBe(0);
  await dialog(page).getByRole('button', { name: 'Обновить' }).click();
  await eventually(() => callsOf(page, 'launcher_update_action')).toEqual([{ action: 'install' }]);
  expect(await callsOf(page, 'lifecycle_stop_overlay')).toEqual([{}]);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('the start-up notice appears when the product could not start, checks the launcher update and tells what it found', async () => {
  const { context, page } = await openSignedIn((core) => {
    core.answer('updater_status', { status: 'startupUnavailable' });
    core.answer('launcher_update_action', { status: 'upToDate', required: false, automatic: false });
  });
  const notice = page.getByRole('status').filter({ hasText: 'Не удалось подготовить Overlay' });
  await eventually(() => notice.count()).toBe(1);
  // Nothing is said of a check nobody asked for.
  expect(await notice.locator('.check-result').count()).toBe(0);
  await notice.getByRole('button', { name: 'Проверить обновление лаунчера' }).click();
  await eventually(() => callsOf(page, 'launcher_update_action')).toEqual([{ action: 'check' }]);
  await eventually(() => notice.locator('.check-result').textContent()).toBe('У вас последняя версия.');
  expect(page.errors).toEqual([]);
  await context.close();
});

test('without a tray host the settings page and the close button say that closing exits, as the core answers', async () => {
  const { context, page } = await openSignedIn((core) => {
    core.answer('launcher_window_close_action', 'hide');
  });
  const close = page.locator('.window-close');
  await eventually(() => close.getAttribute('title')).toBe('Закрыть окно; Zel остаётся в трее');
  // The tray host goes away; the settings page asks again when it opens.
  await page.evaluate(() => window.fakeCore.answer('launcher_window_close_action', 'exit'));
  await page.getByRole('button', { name: 'Настройки' }).click();
  await eventually(() => page.locator('.tray-note').textContent()).toBe(
    'На этом рабочем столе нет трея: при закрытии окна Launcher завершится и остановит запущенное через него приложение.',
  );
  expect(await close.getAttribute('title')).toBe('Закрыть окно и завершить Launcher');
  expect(page.errors).toEqual([]);
  await context.close();
});

// The settings section reads the product as the library does: the installed version, a release on offer as an
// install or an update, and a state that comes first (a build that needs repair offers Reinstall, which runs from
// the library page).
const OVERLAY_OFFER = { status: 'ordinaryAvailable', version: '0.2.16', releaseSequence: 7 };
test.each([
  ['nothing is installed', { installedVersion: null }, 'Ready to install', 'Ready to install', ['Install Overlay'], [['Version on offer', '0.2.16']]],
  [
    'a build is installed',
    { installedVersion: '0.2.15' },
    'Update available',
    'Update available',
    ['Defer once', 'Update Overlay'],
    [
      ['Installed version', '0.2.15'],
      ['Overlay version', '0.2.16'],
    ],
  ],
  ['the build installed is current', { installedVersion: '0.2.15', update: { status: 'current' }, canPrepare: false }, 'Installed', 'No updates found', [], [['Installed version', '0.2.15']]],
  [
    'the build installed needs repair',
    { installedVersion: '0.2.15', update: { status: 'current' }, canPrepare: false, repairRequired: true },
    'Needs repair',
    'Needs repair',
    ['Reinstall'],
    [['Installed version', '0.2.15']],
  ],
])('while %s the settings section says what the library says', async (_name, detail, item, line, buttons, rows) => {
  const { context, page } = await openSignedIn(
    (core, { detail, offer }) => {
      core.answer('updater_status', detail.update ?? offer);
      core.snapshot = { ...core.snapshot, dotaStatus: 'running', canRequestLaunch: !detail.repairRequired };
      core.handle('managed_product_read', () => ({
        value: {
          productKey: 'corvane-overlay',
          detail: { available: true, update: offer, job: null, canPrepare: true, canCancel: false, canResume: false, cancelRequested: false, originalUnknown: false, ...detail },
          runtime: core.snapshot,
        },
      }));
      localStorage.setItem('corvane.launcher.locale', 'en');
    },
    { detail, offer: OVERLAY_OFFER },
  );
  // The library's read says whether anything is installed.
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await eventually(() => page.locator('.product-item .item-line').textContent()).toBe(item);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const section = page.locator('.update-status');
  await eventually(() => section.locator('.state-line').textContent()).toBe(line);
  expect((await section.getByRole('button').allTextContents()).map((label) => label.trim())).toEqual(buttons);
  const shown = await section.locator('.version-row').evaluateAll((list) => list.map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent]));
  expect(shown).toEqual(rows);
  if (buttons.includes('Reinstall')) {
    await section.getByRole('button', { name: 'Reinstall' }).click();
    await eventually(() => page.evaluate(() => window.fakeCore.callsOf('product_recovery').map((call) => call.args.request.operation))).toEqual([{ action: 'repair' }]);
    expect(await page.locator('.library-page').getAttribute('hidden')).toBe(null);
  }
  expect(page.errors).toEqual([]);
  await context.close();
});

// An install confirmed on the settings page is followed there as the library follows it, though the library's
// views are hidden all the while: the job while it runs, then the installed version.
test('an install confirmed on the settings page is followed there until the build is installed', async () => {
  const { context, page } = await openSignedIn((core, offer) => {
    let stage = 'offered';
    window.finishInstall = () => {
      stage = 'installed';
    };
    core.snapshot = { ...core.snapshot, dotaStatus: 'running', canRequestLaunch: true };
    core.handle('updater_status', () => ({ value: stage === 'installed' ? { status: 'current' } : offer }));
    core.handle('updater_confirm', () => {
      stage = 'installing';
      return { value: { status: 'restartRequired' } };
    });
    const job = { productKey: 'corvane-overlay', releaseSequence: 7, jobGeneration: 1, state: 'downloading', receivedBytes: 10, expectedBytes: 100 };
    core.handle('managed_product_read', () => ({
      value: {
        productKey: 'corvane-overlay',
        detail: {
          available: true,
          update: stage === 'installed' ? { status: 'current' } : offer,
          job: stage === 'installing' ? job : null,
          canPrepare: stage === 'offered',
          canCancel: stage === 'installing',
          canResume: false,
          cancelRequested: false,
          originalUnknown: false,
          installedVersion: stage === 'installed' ? '0.2.16' : null,
        },
        runtime: core.snapshot,
      },
    }));
    localStorage.setItem('corvane.launcher.locale', 'en');
  }, OVERLAY_OFFER);
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await eventually(() => page.locator('.product-item .item-line').textContent()).toBe('Ready to install');
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const section = page.locator('.update-status');
  await eventually(() => section.locator('.state-line').textContent()).toBe('Ready to install');
  await section.getByRole('button', { name: 'Install Overlay' }).click();
  await eventually(() => section.locator('.state-line').textContent()).toBe('Installation in progress');
  await page.evaluate(() => window.finishInstall());
  await eventually(() => section.locator('.state-line').textContent()).toBe('No updates found');
  const shown = await section.locator('.version-row').evaluateAll((list) => list.map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent]));
  expect(shown).toEqual([['Installed version', '0.2.16']]);
  expect(page.errors).toEqual([]);
  await context.close();
});
