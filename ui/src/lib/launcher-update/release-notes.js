// What changed in the launcher, newest first. The settings page shows the running version's whole entry and the
// first line of up to three entries after it.

export const launcherReleaseHistory = Object.freeze([
  {
    version: '0.2.67',
    changes: {
      ru: [
        'Совместимые обновления Overlay и их описание теперь доступны из библиотеки без переустановки Launcher.',
        'Исправлена установка Overlay с сохранённым выбором показателей экономики. Кнопка запуска сохраняет состояние при фоновой проверке.',
      ],
      en: [
        'Compatible Overlay updates and release notes are now available in the library without reinstalling Launcher.',
        'Fixed installation with saved economy metrics. The launch button stays steady during background checks.',
      ],
    },
  },
  {
    version: '0.2.66',
    changes: {
      ru: ['Добавлена поддержка Corvane Overlay 0.2.15. Обновление доступно из библиотеки.'],
      en: ['Added support for Corvane Overlay 0.2.15. You can update it from your library.'],
    },
  },
  {
    version: '0.2.65',
    changes: {
      ru: ['Если перед запуском оверлея соединение кратковременно прервалось, Launcher повторит проверку автоматически.'],
      en: ['Launcher retries the check automatically if the connection briefly drops before the overlay starts.'],
    },
  },
  {
    version: '0.2.64',
    changes: {
      ru: ['Видеообзор Corvane Overlay теперь можно посмотреть прямо в библиотеке.'],
      en: ['Watch the Corvane Overlay walkthrough directly in your library.'],
    },
  },
]);

/** The notes of `version` in `locale` ("en" or Russian), or undefined when the version has no entry. */
export function launcherReleaseNotes(version, locale, history = launcherReleaseHistory) {
  const index = history.findIndex((entry) => entry.version === version);
  if (index < 0) return undefined;
  const language = locale === 'en' ? 'en' : 'ru';
  return {
    version,
    changes: [...history[index].changes[language]],
    history: history.slice(index + 1).map((entry) => ({ version: entry.version, summary: entry.changes[language][0] })),
  };
}
