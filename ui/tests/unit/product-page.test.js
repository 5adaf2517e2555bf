import { describe, expect, test } from 'vitest';
import {
  formatTransfer,
  jobHeadingFor,
  primaryButtonFor,
  productStateOf,
  productStateTitle,
  readinessLineFor,
  selfCheckTextFor,
  statusTextFor,
  transferOf,
} from '../../src/lib/product/product-page.js';
import { dotaAutostart, runRecovery } from '../../src/lib/product/recovery.js';
import { jobCauseTexts, refusalMessage } from '../../src/lib/product/refusals.js';

const PRODUCT = { productKey: 'corvane-overlay', displayName: 'Corvane Overlay' };
const MiB = 1024 * 1024;

/** A product view as the store derives it: installed 0.2.15, stopped, Dota 2 running, launch allowed. */
function view(changes = {}) {
  return {
    productKey: 'corvane-overlay',
    fresh: true,
    install: 'installed',
    runtime: 'stopped',
    update: 'none',
    allowedActions: ['launch'],
    dota: 'running',
    versions: { installed: '0.2.15' },
    ...changes,
  };
}

const downloading = (received, total, extra = {}) =>
  view({ job: { stage: 'downloading', receivedBytes: received, totalBytes: total, canCancel: true }, allowedActions: [], ...extra });

describe('transfer of a download', () => {
  test.each([
    ['no job', undefined, undefined],
    ['a known total', { receivedBytes: 5 * MiB, totalBytes: 10 * MiB }, { receivedBytes: 5 * MiB, totalBytes: 10 * MiB, percent: 50 }],
    ['no total', { receivedBytes: 512 }, { receivedBytes: 512 }],
    ['received above the total', { receivedBytes: 11, totalBytes: 10 }, undefined],
    ['a zero total', { receivedBytes: 0, totalBytes: 0 }, undefined],
    ['a fractional amount', { receivedBytes: 1.5, totalBytes: 10 }, undefined],
    ['a negative amount', { receivedBytes: -1 }, undefined],
    ['an amount beyond safe integers', { receivedBytes: 2 ** 53 }, undefined],
  ])('%s', (_name, job, expected) => {
    expect(transferOf(job)).toEqual(expected);
  });

  test.each([
    [{ receivedBytes: 5 * MiB, totalBytes: 10 * MiB }, 'en', '5.0 / 10.0 MiB'],
    [{ receivedBytes: 5 * MiB, totalBytes: 10 * MiB }, 'ru', '5,0 / 10,0 МиБ'],
    [{ receivedBytes: 512 }, 'en', '512 bytes'],
    [{ receivedBytes: 512 }, 'ru', '512 байт'],
    [{ receivedBytes: 512, totalBytes: 2048 }, 'en', '0.5 / 2.0 KiB'],
    [{ receivedBytes: 3 * 1024 ** 3 }, 'en', '3.0 GiB'],
    [undefined, 'en', ''],
  ])('%j in %s reads "%s"', (transfer, locale, expected) => {
    expect(formatTransfer(transfer, locale).replace(/\u00a0/g, ' ')).toBe(expected);
  });
});

describe('what the page says', () => {
  test.each([
    ['ready to launch', view(), 'Launch unavailable', 'Installed', 'Version 0.2.15'],
    ['Dota 2 closed', view({ dota: 'absent', allowedActions: [] }), 'Waiting for Dota 2', 'Waiting for Dota 2', 'Open Dota 2, then launch Overlay.'],
    ['downloading', downloading(1, 2), 'Downloading…', 'Installation in progress', 'Version 0.2.15'],
    ['a health check', view({ job: { stage: 'installing' }, qualification: 'pending' }), 'Checking…', 'Installation in progress', 'Version 0.2.15'],
    ['starting', view({ runtime: 'starting' }), 'Starting…', 'Starting…', 'Version 0.2.15'],
    ['running', view({ runtime: 'running' }), 'Running', 'Overlay started', 'Version 0.2.15'],
    ['an unknown runtime', view({ runtime: 'unknown' }), 'State unavailable', 'Could not check Overlay', 'Version 0.2.15'],
    ['an update', view({ update: 'available', versions: { installed: '0.2.15', available: '0.2.16' } }), 'Launch unavailable', 'Update available', 'Version 0.2.16'],
    ['a cancelled job', view({ recovery: 'cancelled' }), 'Launch unavailable', 'Download cancelled', 'Version 0.2.15'],
    ['not installed, update unknown', view({ install: 'absent', update: 'unknown', versions: {} }), 'Not available to install', 'Not available to install', 'Checking which version is on offer…'],
    ['no view yet', undefined, 'Checking…', 'Checking Overlay…', undefined],
  ])('%s', (_name, productView, status, title, hint) => {
    expect(statusTextFor(productView, { locale: 'en' }).text).toBe(status);
    expect(readinessLineFor(productView, { locale: 'en' })).toMatchObject({ title, hint });
  });

  test('a failed read says the state is unavailable whatever the view held', () => {
    expect(statusTextFor(undefined, { locale: 'ru', detailUnavailable: true }).text).toBe('Состояние недоступно');
    expect(readinessLineFor(undefined, { locale: 'ru', detailUnavailable: true }).title).toBe('Не удалось проверить Overlay');
  });

  test.each([
    [undefined, 'Could not check whether Dota 2 is open. Refresh the library and try again.'],
    [view({ dota: 'absent' }), 'Dota 2 is closed. Open the game, then launch Overlay.'],
    [view({ runtime: 'running', overlayDisplay: { visibility: 'ready', receivingGameData: true } }),
      'Overlay is ready to display. If widgets are missing in a match, try borderless mode. Game data is coming through.'],
    [view({ runtime: 'running', overlayDisplay: { visibility: 'gameInBackground', receivingGameData: null } }),
      'Overlay is hidden while the game is in the background. Switch back to Dota 2. Could not check the game data.'],
    [view(), 'Dota 2 is open and Overlay is closed. Use the available action at the bottom of the card.'],
  ])('the self-check of %j', (productView, expected) => {
    expect(selfCheckTextFor(productView, 'en')).toBe(expected);
  });

  test('the job heading names the stage in either language', () => {
    expect(jobHeadingFor(view({ job: { stage: 'awaitingExit' } }), 'en')).toBe('Finishing Overlay installation');
    expect(jobHeadingFor(view({ job: { stage: 'cancelling' } }), 'ru')).toBe('Отмена этой загрузки');
    expect(jobHeadingFor(view(), 'en')).toBe('');
  });

  // The first install (nothing installed when its job began) is never called an update; an update is.
  const firstInstall = (stage, changes = {}) => view({ install: 'absent', versions: {}, job: { stage }, ...changes });
  test.each([
    ['checking', firstInstall('checking'), 'ru', 'Проверка доступной версии'],
    ['staging', firstInstall('staging'), 'ru', 'Подготовка установки'],
    ['staging', firstInstall('staging'), 'en', 'Preparing the installation'],
    ['publishing', firstInstall('publishing'), 'en', 'Completing the installation'],
    // Published, its build is named installed while the same job still runs.
    ['publishing', firstInstall('publishing', { install: 'installed', versions: { installed: '0.2.15' }, firstInstall: true }), 'ru', 'Завершение установки'],
    ['downloading', firstInstall('downloading'), 'ru', 'Загрузка Overlay'],
    ['staging', view({ job: { stage: 'staging' } }), 'ru', 'Подготовка обновления'],
    ['publishing', view({ job: { stage: 'publishing' } }), 'en', 'Applying the update'],
  ])('the %s stage of %j in %s', (_stage, productView, locale, expected) => {
    expect(jobHeadingFor(productView, locale)).toBe(expected);
  });
});

describe('primary button', () => {
  const button = (changes) =>
    primaryButtonFor({ product: PRODUCT, liveView: view(), presentedView: view(), locale: 'en', ...changes });

  test.each([
    ['ready', {}, { label: 'Launch Overlay', icon: 'play', action: 'launch', disabled: false, quiet: false }],
    ['a background check', { backgroundChecking: true }, { label: 'Launch Overlay', disabled: true, quiet: true }],
    ['a reload', { refreshing: true }, { label: 'Launch Overlay', disabled: true, quiet: true }],
    ['launches blocked', { launcherBlocked: true }, { label: 'Launch Overlay', disabled: true, quiet: false }],
    ['an action pending', { pendingAction: 'stop' }, { label: 'Stop Overlay', disabled: true, busy: true }],
    ['Dota 2 closed', { liveView: view({ dota: 'absent' }), presentedView: view({ dota: 'absent' }) }, { label: 'Waiting for Dota 2', disabled: true, busy: false }],
    ['the live view moved on', { liveView: view({ runtime: 'starting', allowedActions: [] }) }, { label: 'Launch Overlay', disabled: true, quiet: false }],
    [
      'running, background check',
      { liveView: view({ runtime: 'running', allowedActions: ['stop'] }), presentedView: view({ runtime: 'running', allowedActions: ['stop'] }), backgroundChecking: true },
      { label: 'Stop Overlay', icon: 'close', action: 'stop', disabled: false },
    ],
    [
      'downloading',
      { liveView: downloading(5 * MiB, 10 * MiB), presentedView: downloading(5 * MiB, 10 * MiB) },
      { label: 'Downloading…', disabled: true, busy: true },
    ],
    [
      'a cancelled, resumable job',
      { liveView: view({ recovery: 'cancelled', recoveryActions: ['retry'] }), presentedView: view({ recovery: 'cancelled', recoveryActions: ['retry'] }) },
      { label: 'Try again', icon: 'download', action: 'retry', disabled: false },
    ],
  ])('%s', (_name, changes, expected) => {
    expect(button(changes)).toMatchObject(expected);
  });

  // A disabled button that does not work on something says why when pressed; one that waits on a read says nothing
  // and takes the press.
  const absent = (changes = {}) => view({ install: 'absent', versions: {}, allowedActions: [], ...changes });
  test.each([
    ['Install while none is offered', { liveView: absent(), presentedView: absent() }, 'No version of Overlay is on offer right now. Refresh the library to check again.'],
    ['Install while the offer is checked', { liveView: absent({ update: 'unknown' }), presentedView: absent({ update: 'unknown' }) }, 'Launcher is checking which version is on offer. Wait a moment.'],
    [
      'Update that cannot start',
      { liveView: view({ update: 'available', allowedActions: [] }), presentedView: view({ update: 'available', allowedActions: [] }) },
      'The update cannot start right now. Refresh the library, then try again.',
    ],
    ['Launch while Dota 2 is closed', { liveView: view({ dota: 'absent' }), presentedView: view({ dota: 'absent' }) }, 'Open Dota 2 first, then launch Overlay.'],
    ['Launch while launches are blocked', { launcherBlocked: true }, 'Finish verifying or updating before launching the product.'],
    ['a state that could not be read', { liveView: undefined, presentedView: undefined, detailUnavailable: true }, 'Launcher could not read the state of Overlay. Refresh the library, then try again.'],
    ['a background check', { backgroundChecking: true }, undefined],
    ['a download under way', { liveView: downloading(1, 2), presentedView: downloading(1, 2) }, undefined],
  ])('%s', (_name, changes, reason) => {
    expect(button(changes).reason).toBe(reason);
  });
});

describe('one state for the library list and the page', () => {
  test.each([
    ['no read yet', undefined, {}, 'checking', 'Checking Overlay…'],
    ['a failed read', undefined, { detailUnavailable: true }, 'unavailable', 'Could not check Overlay'],
    ['a first install under way', view({ install: 'absent', versions: {}, job: { stage: 'downloading' } }), {}, 'installing', 'Installation in progress'],
    ['an update under way', view({ job: { stage: 'staging' } }), {}, 'installing', 'Installation in progress'],
    ['the user cancelled the download', view({ install: 'absent', versions: {}, recovery: 'cancelled' }), {}, 'cancelled', 'Download cancelled'],
    ['a build that needs repair', view({ recovery: 'repair' }), {}, 'repair', 'Needs repair'],
    ['a failed launch', view({ recovery: 'launch' }), {}, 'launch', 'Could not launch Overlay'],
    ['nothing offered to install', view({ install: 'absent', versions: {}, allowedActions: [] }), {}, 'notOffered', 'Not available to install'],
    ['an offer to install', view({ install: 'absent', versions: { available: '0.2.15' }, allowedActions: ['install'] }), {}, 'readyToInstall', 'Ready to install'],
    ['an update on offer', view({ update: 'available' }), {}, 'updateAvailable', 'Update available'],
    ['running', view({ runtime: 'running' }), {}, 'running', 'Overlay started'],
    ['the game closed', view({ dota: 'absent' }), {}, 'waiting', 'Waiting for Dota 2'],
    ['ready', view(), {}, 'installed', 'Installed'],
    ['the root lost', view({ install: 'unknown', runtime: 'unknown' }), {}, 'unavailable', 'Could not check Overlay'],
  ])('%s', (_name, productView, options, state, title) => {
    expect(productStateOf(productView, options)).toBe(state);
    expect(productStateTitle(state, 'en')).toBe(title);
    expect(productStateTitle(state, 'ru')).toMatch(/[а-я]/i);
    // The footer's line is the same state in the same words.
    expect(readinessLineFor(productView, { locale: 'en', ...options })).toMatchObject({ state, title });
  });
});

describe('recovery calls', () => {
  const answering = (outcome) => async () => {
    if ('error' in outcome) throw outcome.error;
    return outcome.value;
  };

  const strangers = Array.from({ length: 25 }, (_, n) => `versions/junk-${String(n).padStart(2, '0')}`);
  test.each([
    ['verify', { value: { status: 'verified' } }, { status: 'verified' }],
    ['verify', { value: { status: 'repairRequired' } }, { status: 'repairRequired' }],
    ['verify', { value: { status: 'uninstalled' } }, { refusal: { error: 'failed' } }],
    ['verify', { error: 'busy' }, { refusal: { error: 'busy' } }],
    ['verify', { error: 'unavailable' }, { refusal: { error: 'unavailable' } }],
    ['verify', { error: null }, { refusal: { error: 'failed' } }],
    ['verify', { error: 'denied' }, { refusal: { error: 'failed' } }],
    ['uninstall', { value: { status: 'uninstalled' } }, { status: 'uninstalled' }],
    ['uninstall', { value: {} }, { refusal: { error: 'failed' } }],
    ['uninstall', { value: null }, { refusal: { error: 'failed' } }],
    ['uninstall', { error: 'busy' }, { refusal: { error: 'busy' } }],
    // The object form names the reason, and for strangers the entries (at most 20, the rest counted).
    [
      'uninstall',
      { error: { error: 'invalidConfiguration', reason: 'strangers', entries: ['versions/junk', 'staging/x'] } },
      { refusal: { error: 'invalidConfiguration', reason: 'strangers', entries: ['versions/junk', 'staging/x'] } },
    ],
    [
      'uninstall',
      { error: { error: 'invalidConfiguration', reason: 'strangers', entries: strangers.slice(0, 20), more: 5 } },
      { refusal: { error: 'invalidConfiguration', reason: 'strangers', entries: strangers.slice(0, 20), more: 5 } },
    ],
    [
      'uninstall',
      { error: { error: 'invalidConfiguration', reason: 'strangers', entries: strangers } },
      { refusal: { error: 'invalidConfiguration', reason: 'strangers', entries: strangers.slice(0, 20), more: 5 } },
    ],
    ['verify', { error: { error: 'unavailable', reason: 'readOnly' } }, { refusal: { error: 'unavailable', reason: 'readOnly' } }],
    ['verify', { error: { error: 'unavailable', reason: 'rootUnavailable' } }, { refusal: { error: 'unavailable', reason: 'rootUnavailable' } }],
    // The folder comes with a disk that refuses writes or is full, the limit with a limit of the process.
    [
      'verify',
      { error: { error: 'unavailable', reason: 'readOnly', folder: '/data/gg.corvane.launcher/updates/corvane-overlay' } },
      { refusal: { error: 'unavailable', reason: 'readOnly', folder: '/data/gg.corvane.launcher/updates/corvane-overlay' } },
    ],
    ['uninstall', { error: { error: 'unavailable', reason: 'noSpace', folder: '/data' } }, { refusal: { error: 'unavailable', reason: 'noSpace', folder: '/data' } }],
    ['uninstall', { error: { error: 'unavailable', reason: 'processLimit', limit: 'threads' } }, { refusal: { error: 'unavailable', reason: 'processLimit', limit: 'threads' } }],
    // A folder that is no absolute path, or a limit this page does not know, is left out; the reason stays.
    ['verify', { error: { error: 'unavailable', reason: 'readOnly', folder: 'relative/path' } }, { refusal: { error: 'unavailable', reason: 'readOnly' } }],
    ['verify', { error: { error: 'unavailable', reason: 'processLimit', limit: 'memory' } }, { refusal: { error: 'unavailable', reason: 'processLimit' } }],
    // A reason this page does not know yet falls back to the word; a word it does not know is a failure.
    ['verify', { error: { error: 'busy', reason: 'somethingNew' } }, { refusal: { error: 'busy' } }],
    ['verify', { error: { error: 'denied', reason: 'readOnly' } }, { refusal: { error: 'failed' } }],
    ['verify', { error: { error: 'busy', extra: 1 } }, { refusal: { error: 'failed' } }],
  ])('%s answered %j', async (action, outcome, expected) => {
    expect(await runRecovery(action, answering(outcome))).toEqual(expected);
  });

  test('the request names the product and the one action', async () => {
    const calls = [];
    await runRecovery('uninstall', async (...args) => calls.push(args));
    expect(calls).toEqual([['product_recovery', { request: { productKey: 'corvane-overlay', operation: { action: 'uninstall' } } }]]);
  });

  test.each([
    [undefined, { value: true }, { value: true }],
    [true, { value: true }, { value: true }],
    [false, { value: 'false' }, { failed: true }],
    [undefined, { error: 'unavailable' }, { failed: true }],
  ])('the start-with-the-game switch, wanted %s, answered %j', async (wanted, outcome, expected) => {
    expect(await dotaAutostart(wanted, answering(outcome))).toEqual(expected);
  });
});

describe('what a refused action says', () => {
  const say = (refusal, locale = 'en', closeAction = 'hide') => refusalMessage(refusal, locale, closeAction);

  test.each([
    // Each reason says what happened and what to do, whatever the action and its word.
    [{ action: 'reinstall', error: 'unavailable', reason: 'releaseUnavailable' }, 'Could not reinstall', /can no longer be downloaded.*Remove the app/, true],
    [{ action: 'verify', error: 'unavailable', reason: 'readOnly' }, 'Check not completed', /does not allow changes.*writable/, false],
    // The folder the core named is said, with what to do about it.
    [
      { action: 'reinstall', error: 'unavailable', reason: 'readOnly', folder: '/home/u/.local/share/gg.corvane.launcher/updates/corvane-overlay' },
      'Could not reinstall',
      /^Launcher cannot write to \/home\/u\/\.local\/share\/gg\.corvane\.launcher\/updates\/corvane-overlay: check its permissions or free the disk, then try again\.$/,
      false,
    ],
    [{ action: 'install', error: 'unavailable', reason: 'noSpace', folder: '/data/updates' }, 'Installation not started', /^The disk that holds \/data\/updates is full: free some space on it/, false],
    [{ action: 'uninstall', error: 'unavailable', reason: 'processLimit', limit: 'openFiles' }, 'App not removed', /limit of open files\. Close programs you do not need.*If it repeats, exit Launcher/, false],
    [{ action: 'verify', error: 'unavailable', reason: 'processLimit', limit: 'threads' }, 'Check not completed', /limit of threads/, false],
    [{ action: 'uninstall', error: 'unavailable', reason: 'rootUnavailable' }, 'App not removed', /changed while Launcher was running.*Exit Launcher from its tray icon/, false],
    [{ action: 'uninstall', error: 'invalidConfiguration', reason: 'strangers', entries: ['versions/junk'] }, 'App not removed', /did not put there.*Move them out/, false],
    // Without a reason, each word of each action has a true text of its own.
    [{ action: 'verify', error: 'busy' }, 'Check not completed', /^Stop Overlay and wait for the current operation to finish/, false],
    [{ action: 'verify', error: 'unavailable' }, 'Check not completed', /^Could not check files\. Try again\. If it fails again, exit Launcher/, false],
    [{ action: 'verify', error: 'failed' }, 'Check not completed', /^Could not check files\./, false],
    [{ action: 'uninstall', error: 'unavailable' }, 'App not removed', /^Could not confirm removal\. Try again\./, false],
    [{ action: 'reinstall', error: 'invalidConfiguration' }, 'Could not reinstall', /did not pass Launcher’s checks, and nothing was changed\. Remove the app.*If the removal fails as well, exit Launcher/, false],
    [{ action: 'verify', error: 'invalidConfiguration' }, 'Check not completed', /^The app folder did not pass Launcher’s checks\. Remove the app/, false],
    [{ action: 'install', error: 'notOffered' }, 'Installation not started', /No version of Overlay is on offer/, false],
    [{ action: 'update', error: 'unavailable' }, 'Update not started', /could not be confirmed/, false],
    [{ action: 'launch', error: 'failed' }, 'Overlay not launched', /Check that Dota 2 is running/, false],
    // A reason or a word this page does not know falls back to the action's own text.
    [{ action: 'reinstall', error: 'busy', reason: 'later' }, 'Could not reinstall', /^Stop Overlay and wait/, false],
    [{ action: 'reinstall', error: 'later' }, 'Could not reinstall', /^Could not reinstall the app\./, false],
  ])('%j', (refusal, title, text, offersRemoval) => {
    const message = say(refusal);
    expect(message.title).toBe(title);
    expect(message.text).toMatch(text);
    expect(message.offersRemoval).toBe(offersRemoval);
    // Never the text that blamed a running overlay or an installation for any failure.
    expect(message.text).not.toMatch(/If installation is in progress/);
    const russian = say(refusal, 'ru');
    expect(russian.title).not.toBe(title);
    expect(russian.text).toMatch(/[а-я]/);
  });

  test('the entries in the way are listed, the rest counted, and only with their reason', () => {
    const entries = ['staging/keep', 'versions/junk'];
    expect(say({ action: 'uninstall', error: 'invalidConfiguration', reason: 'strangers', entries, more: 3 })).toMatchObject({ entries, more: 'and 3 more' });
    expect(say({ action: 'uninstall', error: 'invalidConfiguration', reason: 'strangers', entries, more: 3 }, 'ru').more).toBe('и ещё 3');
    expect(say({ action: 'uninstall', error: 'invalidConfiguration', entries })).toMatchObject({ entries: [], more: '' });
  });

  test('a restart is named the way this desktop offers it', () => {
    const refusal = { action: 'verify', error: 'unavailable', reason: 'rootUnavailable' };
    expect(say(refusal, 'en', 'hide').text).toMatch(/Exit Launcher from its tray icon and open it again\./);
    expect(say(refusal, 'en', 'exit').text).toMatch(/Close the Launcher window to exit it and open it again\./);
    expect(say(refusal, 'ru', 'exit').text).toMatch(/Закройте окно Launcher, чтобы завершить его, и откройте его снова\./);
  });

  test.each([
    ['readOnly', 'The disk does not allow changes', 'Диск не позволяет вносить изменения'],
    ['noSpace', 'The disk is full', 'Диск заполнен'],
    ['processLimit', 'A system limit was reached', 'Достигнуто системное ограничение'],
    ['rootUnavailable', 'App folder changed', 'Папка приложения изменилась'],
    ['releaseUnavailable', 'Version not available', 'Версия недоступна'],
  ])('a job failed for %s tells that cause on its card', (cause, en, ru) => {
    expect(jobCauseTexts(cause, 'en')).toMatchObject({ title: en, steps: expect.any(Array) });
    expect(jobCauseTexts(cause, 'ru').title).toBe(ru);
  });

  test('a job cause this page does not know leaves the card to its error word', () => {
    expect(jobCauseTexts('later', 'en')).toBeUndefined();
    expect(jobCauseTexts(undefined, 'en')).toBeUndefined();
  });
});
