// What each status of the launcher's own update reads as, in one line: the settings page's update section and
// the start-up notice, after its check, show the same words.

const STATUS_LINES = {
  disabled: { en: 'Updates are unavailable in this build.', ru: 'Обновления недоступны в этой сборке.' },
  checking: { en: 'Checking for updates…', ru: 'Проверяем обновления…' },
  upToDate: { en: 'You have the latest version.', ru: 'У вас последняя версия.' },
  available: { en: 'An update is available.', ru: 'Доступно обновление.' },
  downloading: { en: 'Downloading update…', ru: 'Скачиваем обновление…' },
  ready: { en: 'The update is ready to install.', ru: 'Обновление готово к установке.' },
  installing: { en: 'Installing and restarting…', ru: 'Устанавливаем и перезапускаем…' },
  error: { en: 'Could not check for updates. Try again.', ru: 'Не удалось проверить обновления. Попробуйте ещё раз.' },
};

/** The line for `status` in `locale` (English for "en", Russian otherwise); empty for a status without one. */
export function launcherUpdateStatusLine(status, locale) {
  const pair = Object.hasOwn(STATUS_LINES, status) ? STATUS_LINES[status] : null;
  if (!pair) return '';
  return locale === 'en' ? pair.en : pair.ru;
}
