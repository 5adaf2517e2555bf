// What the product page says and offers for a product view: the status text, the readiness line, the self-check
// sentence, the transfer of a download, and the primary button. Pure functions of their inputs, so every state
// of the page can be checked without drawing it.

import { localeText } from '../locale.js';
import { primaryActionFor } from './managed-product.js';

const tr = (locale, en, ru) => localeText(locale, { en, ru });

export const ACTION_LABELS = Object.freeze({
  install: { en: 'Install Overlay', ru: 'Установить Overlay' },
  update: { en: 'Update Overlay', ru: 'Обновить Overlay' },
  launch: { en: 'Launch Overlay', ru: 'Запустить Overlay' },
  stop: { en: 'Stop Overlay', ru: 'Остановить Overlay' },
  retry: { en: 'Try again', ru: 'Повторить' },
  reinstall: { en: 'Reinstall', ru: 'Переустановить' },
});

const ACTION_ICONS = Object.freeze({
  launch: 'play',
  stop: 'close',
  install: 'download',
  update: 'download',
  retry: 'download',
  reinstall: 'download',
});

const STAGE_LABELS = Object.freeze({
  checking: { en: 'Checking for updates', ru: 'Проверка обновлений' },
  downloading: { en: 'Downloading Overlay', ru: 'Загрузка Overlay' },
  verifying: { en: 'Verifying the build', ru: 'Проверка сборки' },
  staging: { en: 'Preparing the update', ru: 'Подготовка обновления' },
  awaitingExit: { en: 'Finishing Overlay installation', ru: 'Завершение установки Overlay' },
  publishing: { en: 'Applying the update', ru: 'Применение обновления' },
  installing: { en: 'Installing Overlay', ru: 'Установка Overlay' },
  cancelling: { en: 'Cancelling this download', ru: 'Отмена этой загрузки' },
});

export const RECOVERY_NOTICES = Object.freeze({
  launch: {
    style: 'danger',
    title: { en: 'Could not launch Overlay', ru: 'Не удалось запустить Overlay' },
    text: {
      en: 'Check that Dota 2 is running and retry the available launch action.',
      ru: 'Проверьте, что Dota 2 запущена, и повторите доступное действие запуска.',
    },
  },
  failed: {
    style: 'danger',
    title: { en: 'Installation failed', ru: 'Установка не завершена' },
    text: { en: 'Try again. Your current version is preserved.', ru: 'Повторите попытку. Текущая версия сохранена.' },
  },
  cancelled: {
    style: 'warning',
    title: { en: 'Download cancelled', ru: 'Загрузка отменена' },
    text: { en: 'You can start a new download when ready.', ru: 'Новую загрузку можно начать, когда будете готовы.' },
  },
  storage: {
    style: 'danger',
    title: { en: 'Not enough free space', ru: 'Недостаточно места' },
    text: { en: 'Free disk space and retry.', ru: 'Освободите место на диске и повторите.' },
  },
  untrusted: {
    style: 'danger',
    title: { en: 'Build verification failed', ru: 'Сборка не прошла проверку' },
    text: {
      en: 'This build will not be launched. Download it again or contact support.',
      ru: 'Эта сборка не будет запущена. Загрузите её заново или обратитесь в поддержку.',
    },
  },
  repair: {
    style: 'danger',
    title: { en: 'Installation needs repair', ru: 'Нужно восстановить установку' },
    text: {
      en: 'Remove the app, then install it again. Your settings are preserved.',
      ru: 'Удалите приложение и установите его снова. Настройки сохранятся.',
    },
    // While the page offers Reinstall, the notice names it.
    reinstallText: {
      en: 'Press Reinstall to write the app files again, then launch Overlay. Your settings are preserved.',
      ru: 'Нажмите «Переустановить», чтобы записать файлы приложения заново, затем запустите Overlay. Настройки сохранятся.',
    },
  },
});

// With nothing installed yet the job installs the first build: its stages speak of installing, not updating.
const FIRST_INSTALL_STAGE_LABELS = Object.freeze({
  checking: { en: 'Checking the version on offer', ru: 'Проверка доступной версии' },
  staging: { en: 'Preparing the installation', ru: 'Подготовка установки' },
  publishing: { en: 'Completing the installation', ru: 'Завершение установки' },
});

/** Whether the view's job installs the first build (nothing was installed when it began). */
export const isFirstInstall = (view) => Boolean(view?.job || view?.qualification === 'pending') && (view.firstInstall || !view.versions?.installed);

/** The heading of the job area: the health check, else the stage of the job, else empty. */
export function jobHeadingFor(view, locale) {
  if (view?.qualification === 'pending') return tr(locale, 'Checking build health', 'Проверка работоспособности сборки');
  const stage = view?.job?.stage;
  const label = (isFirstInstall(view) ? FIRST_INSTALL_STAGE_LABELS[stage] : undefined) ?? STAGE_LABELS[stage];
  return label ? localeText(locale, label) : '';
}

const isWhole = (value) => Number.isSafeInteger(value) && value >= 0;

/** The amounts of a download that can be shown honestly, or undefined. */
export function transferOf(job) {
  if (!job || !isWhole(job.receivedBytes)) return undefined;
  const { receivedBytes, totalBytes } = job;
  if (totalBytes === undefined || totalBytes === null) return { receivedBytes };
  if (Number.isSafeInteger(totalBytes) && totalBytes > 0 && totalBytes >= receivedBytes) {
    return { receivedBytes, totalBytes, percent: (receivedBytes / totalBytes) * 100 };
  }
  return undefined;
}

const UNITS = { en: ['bytes', 'KiB', 'MiB', 'GiB'], ru: ['байт', 'КиБ', 'МиБ', 'ГиБ'] };

/** "5.0 / 10.0 MiB": both amounts in the unit the total (or the received amount) calls for. */
export function formatTransfer(transfer, locale) {
  if (!transfer) return '';
  const language = locale === 'en' ? 'en' : 'ru';
  const total = transfer.totalBytes;
  const basis = total ?? transfer.receivedBytes;
  const unit = basis >= 1024 ** 3 ? 3 : basis >= 1024 ** 2 ? 2 : basis >= 1024 ? 1 : 0;
  const format = new Intl.NumberFormat(language === 'en' ? 'en-GB' : 'ru-RU', {
    minimumFractionDigits: unit > 0 ? 1 : 0,
    maximumFractionDigits: unit > 0 ? 1 : 0,
  });
  const amount = (bytes) => format.format(bytes / 1024 ** unit);
  const amounts = total === undefined ? amount(transfer.receivedBytes) : `${amount(transfer.receivedBytes)} / ${amount(total)}`;
  return `${amounts} ${UNITS[language][unit]}`;
}

const installedAndReady = (view) =>
  view?.install === 'installed' && !view.job && view.qualification !== 'pending' && !view.recovery && view.update === 'none';

// What each state of the product is called, wherever it is shown: the library list's line and the page's footer
// say the same words at every moment.
const STATE_TITLES = Object.freeze({
  checking: { en: 'Checking Overlay…', ru: 'Проверяем Overlay…' },
  unavailable: { en: 'Could not check Overlay', ru: 'Не удалось проверить Overlay' },
  starting: { en: 'Starting…', ru: 'Запускаем…' },
  stopping: { en: 'Stopping…', ru: 'Завершаем…' },
  installing: { en: 'Installation in progress', ru: 'Установка выполняется' },
  running: { en: 'Overlay started', ru: 'Overlay запущен' },
  repair: { en: 'Needs repair', ru: 'Нужно восстановить' },
  untrusted: RECOVERY_NOTICES.untrusted.title,
  // A failed file operation has more than one cause (the card under it says which): the state says what it did.
  storage: RECOVERY_NOTICES.failed.title,
  failed: RECOVERY_NOTICES.failed.title,
  cancelled: RECOVERY_NOTICES.cancelled.title,
  launch: RECOVERY_NOTICES.launch.title,
  attention: { en: 'Overlay needs attention', ru: 'Overlay требует внимания' },
  updateAvailable: { en: 'Update available', ru: 'Доступно обновление' },
  waiting: { en: 'Waiting for Dota 2', ru: 'Ожидаем Dota 2' },
  installed: { en: 'Installed', ru: 'Установлен' },
  readyToInstall: { en: 'Ready to install', ru: 'Можно установить' },
  notOffered: { en: 'Not available to install', ru: 'Установка недоступна' },
  notReady: { en: 'Not ready to launch', ru: 'Пока не готов к запуску' },
});
const STATE_ICONS = Object.freeze({ installing: 'download', running: 'play', updateAvailable: 'download', installed: 'check' });

/**
 * The product's state as one word, for every place that names it: "checking", "unavailable", "starting",
 * "stopping", "installing", "running", a recovery ("repair", "untrusted", "storage", "failed", "cancelled",
 * "launch"), "attention", "updateAvailable", "waiting", "installed", "readyToInstall", "notOffered" or "notReady".
 */
export function productStateOf(view, { detailUnavailable = false } = {}) {
  if (!view) return detailUnavailable ? 'unavailable' : 'checking';
  if (view.runtime === 'starting' || view.runtime === 'stopping') return view.runtime;
  if (view.job && view.runtime !== 'running') return 'installing';
  if (detailUnavailable || view.runtime === 'unknown' || view.install === 'unknown') return 'unavailable';
  if (view.runtime === 'running') return 'running';
  if (view.recovery) return view.recovery;
  if (view.supportIssue) return 'attention';
  if (view.install === 'installed' && (view.update === 'available' || view.update === 'critical')) return 'updateAvailable';
  if (installedAndReady(view)) return view.dota === 'absent' ? 'waiting' : 'installed';
  if (view.install === 'absent') return view.allowedActions?.includes('install') ? 'readyToInstall' : 'notOffered';
  return 'notReady';
}

/** The words of the product's state (see productStateOf) in `locale`. */
export function productStateTitle(state, locale) {
  return localeText(locale, STATE_TITLES[state] ?? STATE_TITLES.notReady);
}

/** The page's one-line state; `busy` while a job runs or the overlay starts or stops. */
export function statusTextFor(view, { locale, detailUnavailable = false } = {}) {
  const busy = Boolean(view?.job) || view?.runtime === 'starting' || view?.runtime === 'stopping';
  let text;
  if (view?.job) {
    if (view.qualification === 'pending') text = tr(locale, 'Checking…', 'Проверяем…');
    else if (view.job.stage === 'downloading') text = tr(locale, 'Downloading…', 'Загрузка…');
    else text = jobHeadingFor(view, locale);
  } else if (view?.runtime === 'starting') text = tr(locale, 'Starting…', 'Запускаем…');
  else if (view?.runtime === 'stopping') text = tr(locale, 'Stopping…', 'Завершаем…');
  else if (view?.runtime === 'running') text = tr(locale, 'Running', 'Работает');
  else if (detailUnavailable || view?.runtime === 'unknown') text = tr(locale, 'State unavailable', 'Состояние недоступно');
  else if (view?.dota === 'absent' && installedAndReady(view)) text = tr(locale, 'Waiting for Dota 2', 'Ожидаем Dota 2');
  else if (!view) text = tr(locale, 'Checking…', 'Проверяем…');
  else if (view.install === 'absent') text = localeText(locale, STATE_TITLES.notOffered);
  else text = tr(locale, 'Launch unavailable', 'Запуск недоступен');
  return { text, busy };
}

/** The readiness line of the footer: {state, title, icon, hint}; its title is the state's words (productStateOf). */
export function readinessLineFor(view, { locale, detailUnavailable = false } = {}) {
  const state = productStateOf(view, { detailUnavailable });
  const versionHint = (version) => (version ? `${tr(locale, 'Version ', 'Версия ')}${version}` : undefined);
  let hint = versionHint(view?.versions?.installed);
  if (state === 'updateAvailable' || state === 'readyToInstall') hint = versionHint(view.versions?.available);
  else if (state === 'waiting') hint = tr(locale, 'Open Dota 2, then launch Overlay.', 'Запустите игру, затем откройте Overlay.');
  else if (state === 'notOffered') {
    hint =
      view.update === 'unknown'
        ? tr(locale, 'Checking which version is on offer…', 'Проверяем, какая версия доступна…')
        : tr(locale, 'No version is on offer right now. Refresh the library to check again.', 'Сейчас нет доступной версии. Обновите библиотеку, чтобы проверить снова.');
  }
  return { state, title: productStateTitle(state, locale), icon: STATE_ICONS[state] ?? 'info', hint };
}

const VISIBILITY = Object.freeze({
  waitingForGame: {
    en: 'The Dota 2 window was not found. Wait for the game to finish loading.',
    ru: 'Окно Dota 2 пока не найдено. Дождитесь загрузки игры.',
  },
  gameInBackground: {
    en: 'Overlay is hidden while the game is in the background. Switch back to Dota 2.',
    ru: 'Оверлей скрыт, пока окно игры неактивно. Вернитесь в Dota 2.',
  },
  ready: {
    en: 'Overlay is ready to display. If widgets are missing in a match, try borderless mode.',
    ru: 'Оверлей готов к показу. Если виджетов не видно в матче, попробуйте режим «Без рамки».',
  },
  hidden: {
    en: 'Dota 2 is active, but Overlay could not be shown. Try borderless mode. If this continues, send a report.',
    ru: 'Dota 2 активна, но показать оверлей пока не удалось. Попробуйте режим «Без рамки». Если проблема осталась, отправьте отчёт.',
  },
});

function gameDataSentence(receiving, locale) {
  if (receiving === true) return tr(locale, 'Game data is coming through.', 'Данные игры поступают.');
  if (receiving === false) {
    return tr(
      locale,
      'No recent game data. If you are in the menu, start hero selection or a practice match.',
      'Свежих данных игры пока нет. Если вы в меню, начните выбор героя или тренировку.',
    );
  }
  return tr(locale, 'Could not check the game data.', 'Не удалось проверить данные игры.');
}

/** The sentence of "Overlay not showing?" for the presented view. */
export function selfCheckTextFor(view, locale) {
  if (!view || view.dota === 'unavailable') {
    return tr(
      locale,
      'Could not check whether Dota 2 is open. Refresh the library and try again.',
      'Не удалось проверить, открыта ли Dota 2. Обновите библиотеку и попробуйте снова.',
    );
  }
  if (view.dota === 'absent') return tr(locale, 'Dota 2 is closed. Open the game, then launch Overlay.', 'Dota 2 не открыта. Запустите игру, затем откройте Overlay.');
  if (view.runtime === 'starting') return tr(locale, 'Overlay is starting. Wait for it to finish.', 'Overlay запускается. Дождитесь завершения запуска.');
  if (view.runtime === 'stopping') {
    return tr(locale, 'Overlay is closing. Wait before launching it again.', 'Overlay закрывается. Дождитесь завершения, прежде чем запускать его снова.');
  }
  if (view.runtime === 'running' && !view.overlayDisplay) {
    return tr(
      locale,
      'Dota 2 is open and Overlay has started. The detailed check is unavailable. Switch back to the game and check for widgets during hero selection or in a match.',
      'Dota 2 открыта, Overlay запущен. Подробная проверка пока недоступна. Вернитесь в игру и проверьте, появились ли виджеты при выборе героя или в матче.',
    );
  }
  if (view.runtime === 'running') {
    const visibility = VISIBILITY[view.overlayDisplay.visibility];
    return `${visibility ? localeText(locale, visibility) : ''} ${gameDataSentence(view.overlayDisplay.receivingGameData, locale)}`.trim();
  }
  if (view.runtime === 'unknown') {
    return tr(locale, 'Dota 2 is open. Overlay status is unavailable. Refresh the library.', 'Dota 2 открыта. Состояние Overlay пока недоступно. Обновите библиотеку.');
  }
  return tr(
    locale,
    'Dota 2 is open and Overlay is closed. Use the available action at the bottom of the card.',
    'Dota 2 открыта, Overlay сейчас закрыт. Воспользуйтесь доступным действием внизу карточки.',
  );
}

// Why the primary button cannot act now, said when it is pressed or reached by Tab.
const REASONS = Object.freeze({
  reading: { en: 'Launcher is still reading the state of Overlay. Wait a moment.', ru: 'Launcher ещё проверяет состояние Overlay. Подождите немного.' },
  unavailable: {
    en: 'Launcher could not read the state of Overlay. Refresh the library, then try again.',
    ru: 'Launcher не смог проверить состояние Overlay. Обновите библиотеку и повторите попытку.',
  },
  job: { en: 'Wait for the installation to finish.', ru: 'Дождитесь завершения установки.' },
  health: { en: 'Wait while the new build is checked.', ru: 'Дождитесь проверки новой сборки.' },
  game: { en: 'Open Dota 2 first, then launch Overlay.', ru: 'Сначала запустите Dota 2, затем Overlay.' },
  offer: { en: 'Launcher is checking which version is on offer. Wait a moment.', ru: 'Launcher проверяет, какая версия доступна. Подождите немного.' },
  notOffered: {
    en: 'No version of Overlay is on offer right now. Refresh the library to check again.',
    ru: 'Сейчас нет доступной версии Overlay. Обновите библиотеку, чтобы проверить снова.',
  },
  notice: { en: 'See the note above for the way on.', ru: 'Что делать дальше, сказано в сообщении выше.' },
  refreshing: { en: 'Wait for the library to finish refreshing.', ru: 'Дождитесь обновления библиотеки.' },
  changed: { en: 'The state of Overlay has just changed. Wait a moment.', ru: 'Состояние Overlay только что изменилось. Подождите немного.' },
  update: {
    en: 'The update cannot start right now. Refresh the library, then try again.',
    ru: 'Обновление сейчас не может начаться. Обновите библиотеку и повторите попытку.',
  },
  launch: {
    en: 'Overlay cannot be launched right now. Refresh the library, then try again.',
    ru: 'Overlay сейчас нельзя запустить. Обновите библиотеку и повторите попытку.',
  },
});

/** Why nothing can be done with the product in `view` now: the reason of a waiting primary button. */
function waitReasonOf(view, detailUnavailable) {
  if (!view) return detailUnavailable ? REASONS.unavailable : REASONS.reading;
  if (view.runtime === 'unknown' || view.install === 'unknown') return REASONS.unavailable;
  if (view.qualification === 'pending') return REASONS.health;
  if (view.job) return REASONS.job;
  if (view.recovery) return REASONS.notice;
  if (view.update === 'unknown') return REASONS.offer;
  if (view.install === 'absent') return REASONS.notOffered;
  if (view.dota === 'absent' || view.dota === 'unavailable') return REASONS.game;
  return REASONS.launch;
}

/** Why the primary button's `action`, which the view offers, cannot be taken now. */
function blockedReasonOf({ action, view, presentedEnabled, refreshing, blocked }) {
  if (refreshing) return REASONS.refreshing;
  if (blocked) return { en: 'Finish verifying or updating before launching the product.', ru: 'Завершите проверку или обновление перед запуском приложения.' };
  if (!presentedEnabled) {
    if (action === 'install') return view?.update === 'unknown' ? REASONS.offer : REASONS.notOffered;
    if (action === 'update') return REASONS.update;
    return REASONS.launch;
  }
  return REASONS.changed;
}

/**
 * The primary button: {label, icon, action, disabled, busy, quiet, reason}. The choice follows the presented view
 * (the state a running reload began with); whether it may be pressed follows the live view as it is. A disabled
 * button that is not busy carries the reason it gives when pressed.
 */
export function primaryButtonFor({ product, liveView, presentedView, pendingAction, refreshing, backgroundChecking, launcherBlocked, detailUnavailable, locale }) {
  if (pendingAction) {
    const label = ACTION_LABELS[pendingAction];
    return { label: label ? localeText(locale, label) : '', action: undefined, disabled: true, busy: true, quiet: false };
  }
  const presented = primaryActionFor(product, presentedView && { ...presentedView, fresh: true });
  if (presented.action === 'wait') {
    const status = statusTextFor(presentedView, { locale, detailUnavailable });
    const reason = status.busy ? undefined : localeText(locale, waitReasonOf(presentedView, detailUnavailable));
    return { label: status.text, action: undefined, disabled: true, busy: status.busy, quiet: false, reason };
  }
  const action = presented.action;
  const live = primaryActionFor(product, liveView);
  const blocked = Boolean(launcherBlocked) && action === 'launch';
  const disabled =
    Boolean(refreshing) || (Boolean(backgroundChecking) && action !== 'stop') || !(live.action === action && live.enabled) || blocked || !presented.enabled;
  const quiet = disabled && (Boolean(backgroundChecking) || Boolean(refreshing)) && presented.enabled && !blocked;
  const reason =
    disabled && !quiet
      ? localeText(locale, blockedReasonOf({ action, view: presentedView, presentedEnabled: presented.enabled, refreshing, blocked }))
      : undefined;
  return { label: localeText(locale, ACTION_LABELS[action]), icon: ACTION_ICONS[action], action, disabled, busy: false, quiet, reason };
}
