// The interface's two languages, the stored choice, and the 25 texts that several screens share.
// Every other text sits beside the place that shows it as a Russian/English pair, picked with `localeText`.

export const LOCALE_STORAGE_KEY = 'corvane.launcher.locale';
export const DEFAULT_LOCALE = 'ru';

export const localeOptions = Object.freeze([
  { value: 'ru', label: 'Русский' },
  { value: 'en', label: 'English' },
]);

export const localeDictionary = Object.freeze({
  ru: Object.freeze({
    localeLabel: 'Язык интерфейса',
    shellTitle: 'Лаунчер Zel',
    shellDescription: 'Безопасный автономный лаунчер для продуктов Zel.',
    skipToStatus: 'К состоянию лаунчера',
    loginDetail: 'Войдите в аккаунт Zel, чтобы открыть библиотеку.',
    email: 'Email',
    password: 'Пароль',
    connecting: 'Подключаемся',
    signIn: 'Войти',
    startWithDesktop: 'Запускать при входе в систему',
    updateContext: 'Обновления Overlay',
    updateDisabled: 'Обновления отключены',
    updateChecking: 'Проверяем статус обновления',
    updateCurrent: 'Обновлений не найдено',
    updateUnavailable: 'Статус обновления недоступен',
    updateAvailable: 'Обновление доступно',
    updateDeferred: 'Обновление отложено',
    updateCritical: 'Доступно критическое обновление',
    updateRestart: 'Нужно завершить установку продукта',
    updateRollback: 'Ожидается откат',
    updateVersion: 'Версия Overlay',
    updateDeferredDetail: 'Вы можете установить обновление сейчас.',
    updateBlockedDetail: 'Запуск станет доступен после завершения установки и проверки продукта в библиотеке.',
    deferOnce: 'Отложить один раз',
    confirm: 'Обновить Overlay',
  }),
  en: Object.freeze({
    localeLabel: 'Interface language',
    shellTitle: 'Zel Launcher',
    shellDescription: 'The secure standalone launcher for Zel products.',
    skipToStatus: 'Skip to launcher status',
    loginDetail: 'Sign in to your Zel account to open your library.',
    email: 'Email',
    password: 'Password',
    connecting: 'Connecting',
    signIn: 'Sign in',
    startWithDesktop: 'Start when you sign in',
    updateContext: 'Overlay updates',
    updateDisabled: 'Updates disabled',
    updateChecking: 'Checking update status',
    updateCurrent: 'No updates found',
    updateUnavailable: 'Update status unavailable',
    updateAvailable: 'Update available',
    updateDeferred: 'Update deferred',
    updateCritical: 'Critical update available',
    updateRestart: 'Finish installing the product',
    updateRollback: 'Rollback pending',
    updateVersion: 'Overlay version',
    updateDeferredDetail: 'You can install the update now.',
    updateBlockedDetail: 'Launch will be available once product installation and verification finish in the library.',
    deferOnce: 'Defer once',
    confirm: 'Update Overlay',
  }),
});

export function isLocale(value) {
  return value === 'ru' || value === 'en';
}

/** The stored language, or Russian when nothing valid is stored or the storage cannot be read. */
export function readLocale() {
  try {
    const stored = globalThis.localStorage?.getItem(LOCALE_STORAGE_KEY);
    return isLocale(stored) ? stored : DEFAULT_LOCALE;
  } catch {
    return DEFAULT_LOCALE;
  }
}

/** Stores the language; a missing or failing storage only means the choice lasts until the next start. */
export function saveLocale(locale) {
  try {
    globalThis.localStorage?.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // Nothing to tell the user: the language still applies to this run.
  }
}

export function dictionaryFor(value) {
  return localeDictionary[isLocale(value) ? value : DEFAULT_LOCALE];
}

/** Picks a component's own text: English for "en", Russian for anything else (including no locale at all). */
export function localeText(locale, pair) {
  return locale === 'en' ? pair.en : pair.ru;
}
