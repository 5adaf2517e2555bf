// The catalogue's steps that send the user to the tray icon, as they read on a desktop without a tray: there,
// closing the window is what ends the launcher (the core's close action "exit"), so that is the way to name.

const STEPS = {
  'ZEL-LAUNCH-007': {
    0: {
      en: 'Close the Launcher window to exit it completely, then reopen it.',
      ru: 'Закройте окно Launcher, чтобы полностью завершить его, и откройте снова.',
    },
  },
  'ZEL-LAUNCH-008': {
    0: {
      en: 'Copy the report, then close the Launcher window to exit it completely and reopen it.',
      ru: 'Скопируйте отчёт, затем закройте окно Launcher, чтобы полностью завершить его, и откройте снова.',
    },
  },
  'ZEL-INSTALL-006': {
    1: {
      en: 'Close the Launcher window to exit it and reopen it. Send the report if it persists.',
      ru: 'Закройте окно Launcher, чтобы завершить его, и откройте снова. Если ошибка повторяется, отправьте отчёт.',
    },
  },
  'ZEL-STATE-001': {
    1: {
      en: 'If still unavailable, close the Launcher window to exit it, reopen it and send support the report.',
      ru: 'Если состояние остаётся недоступным, закройте окно Launcher, чтобы завершить его, откройте снова и отправьте отчёт поддержке.',
    },
  },
  'ZEL-LIBRARY-003': {
    0: {
      en: 'Check free disk space and fully restart Launcher: close its window, then reopen it.',
      ru: 'Проверьте свободное место и полностью перезапустите Launcher: закройте его окно и откройте снова.',
    },
  },
  'ZEL-START-001': {
    0: {
      en: 'Close the Zel Launcher window. If it is unresponsive, end only the Zel Launcher process in your system monitor.',
      ru: 'Закройте окно Zel Launcher. Если окно не отвечает, завершите только процесс Zel Launcher в системном мониторе.',
    },
  },
};

/** The steps of the entry `code` in `locale` for the close action `closeAction`: as written while a tray shows. */
export function stepsFor(code, locale, steps, closeAction) {
  const replaced = closeAction === 'exit' ? STEPS[code] : undefined;
  if (!replaced) return steps;
  return steps.map((step, index) => replaced[index]?.[locale === 'en' ? 'en' : 'ru'] ?? step);
}

/** The codes and step numbers that name the tray (for the test that holds this table to the catalogue). */
export const TRAY_STEPS = Object.freeze(Object.entries(STEPS).flatMap(([code, steps]) => Object.keys(steps).map((index) => [code, Number(index)])));
