// What the page says when the core refused one of the user's actions on the product, or did nothing with it:
// what happened and what to do next, in both languages. A refusal is {action, error, reason?, entries?, more?}
// (see `readRefusal`); the reason, where the core knows it, says more than the error word, and an unknown word
// or reason falls back to the action's general text.

import { localeText } from '../locale.js';

const pair = (en, ru) => Object.freeze({ en, ru });

const TITLES = Object.freeze({
  verify: pair('Check not completed', 'Проверка не завершена'),
  uninstall: pair('App not removed', 'Приложение не удалено'),
  reinstall: pair('Could not reinstall', 'Не удалось переустановить'),
  install: pair('Installation not started', 'Установка не началась'),
  update: pair('Update not started', 'Обновление не началось'),
  launch: pair('Overlay not launched', 'Overlay не запущен'),
  retry: pair('Download not resumed', 'Загрузка не возобновлена'),
  stop: pair('Overlay not stopped', 'Overlay не остановлен'),
  cancel: pair('Download not cancelled', 'Загрузка не отменена'),
});

// The way to start the launcher again differs with the desktop: from the tray icon where one shows, else by
// closing the window (which then ends the launcher).
const RESTART = Object.freeze({
  tray: pair('exit Launcher from its tray icon and open it again', 'завершите Launcher через значок в трее и откройте его снова'),
  window: pair('close the Launcher window to exit it and open it again', 'закройте окно Launcher, чтобы завершить его, и откройте его снова'),
});
const capitalized = (text) => text.charAt(0).toUpperCase() + text.slice(1);

const STOP_AND_WAIT = pair(
  'Stop Overlay and wait for the current operation to finish, then try again.',
  'Остановите Overlay и дождитесь завершения текущей операции, затем повторите попытку.',
);

// Where a text names a folder, this stands for it: the page shows the path as text the user can select.
export const FOLDER_MARK = '\u0000folder\u0000';
const AGAIN_STEP = pair('then try again', 'затем повторите попытку');

/**
 * The sentence of a folder or process that refused what Launcher needed: {en, ru} for `refusal` ({reason, folder?,
 * limit?}), ending in `next` (what to do then), or undefined for another reason. The folder stands as FOLDER_MARK.
 */
export function writeRefusalText({ reason, folder, limit }, restart = RESTART.tray, next = AGAIN_STEP) {
  if (reason === 'readOnly' && folder) {
    return pair(
      `Launcher cannot write to ${FOLDER_MARK}: check its permissions or free the disk, ${next.en}.`,
      `Launcher не может записать в папку ${FOLDER_MARK}: проверьте права доступа к ней или освободите место на диске, ${next.ru}.`,
    );
  }
  if (reason === 'readOnly') {
    return pair(
      `The disk does not allow changes to the app files. Make the disk or the app folder writable, ${next.en}.`,
      `Диск не позволяет изменять файлы приложения. Разрешите запись на диск или в папку приложения, ${next.ru}.`,
    );
  }
  if (reason === 'noSpace' && folder) {
    return pair(
      `The disk that holds ${FOLDER_MARK} is full: free some space on it, ${next.en}.`,
      `Диск с папкой ${FOLDER_MARK} заполнен: освободите на нём место, ${next.ru}.`,
    );
  }
  if (reason === 'noSpace') return pair(`The disk is full: free some space on it, ${next.en}.`, `Диск заполнен: освободите на нём место, ${next.ru}.`);
  if (reason === 'processLimit') {
    const what = limit === 'threads' ? pair('threads', 'потоков') : pair('open files', 'открытых файлов');
    return pair(
      `Launcher has reached the system's limit of ${what.en}. Close programs you do not need, ${next.en}. If it repeats, ${restart.en}.`,
      `Launcher достиг системного ограничения на число ${what.ru}. Закройте ненужные программы, ${next.ru}. Если ошибка повторится, ${restart.ru}.`,
    );
  }
  return undefined;
}

// Each text is a function of the restart phrase and the refusal, so that the step names the way this desktop
// offers and the folder the core named.
const REASONS = Object.freeze({
  readOnly: (restart, refusal) => writeRefusalText(refusal, restart),
  noSpace: (restart, refusal) => writeRefusalText(refusal, restart),
  processLimit: (restart, refusal) => writeRefusalText(refusal, restart),
  rootUnavailable: (restart) =>
    pair(
      `The app folder changed while Launcher was running and could not be opened again. ${capitalized(restart.en)}. If this repeats, check that the folder belongs to you and is not a link.`,
      `Папка приложения изменилась во время работы Launcher, и открыть её заново не удалось. ${capitalized(restart.ru)}. Если ошибка повторится, проверьте, что папка принадлежит вам и не является ссылкой.`,
    ),
  releaseUnavailable: () =>
    pair(
      'This version of Overlay can no longer be downloaded, so it cannot be written again. Remove the app, then install the version on offer. Your settings are preserved.',
      'Эту версию Overlay больше нельзя загрузить, поэтому записать её заново не получится. Удалите приложение и установите доступную версию. Настройки сохранятся.',
    ),
  strangers: () =>
    pair(
      'The app folder holds items that Launcher did not put there, and Launcher never removes them. Move them out of the folder, then try again:',
      'В папке приложения есть файлы, которые Launcher туда не добавлял, и он их не удаляет. Переместите их из папки и повторите попытку:',
    ),
});

const AGAIN = (restart) =>
  pair(`Try again. If it fails again, ${restart.en}.`, `Повторите попытку. Если ошибка повторится, ${restart.ru}.`);

// What failed a check of Launcher's own (`en`, `ru`), then the way on: a new installation, and where even the
// removal fails (a folder changed under the running launcher), a restart.
const REMOVE_AND_INSTALL = (restart, en, ru) =>
  pair(
    `${en} Remove the app, then install it again; your settings are preserved. If the removal fails as well, ${restart.en}.`,
    `${ru} Удалите приложение и установите его снова; настройки сохранятся. Если удалить не получится, ${restart.ru}.`,
  );

const INSTALL_WORDS = {
  notOffered: () =>
    pair(
      'No version of Overlay is on offer right now. Check your connection, then refresh the library.',
      'Сейчас нет доступной версии Overlay. Проверьте соединение и обновите библиотеку.',
    ),
  failed: () =>
    pair(
      'The version on offer could not be confirmed. Refresh the library and try again.',
      'Не удалось подтвердить доступную версию. Обновите библиотеку и повторите попытку.',
    ),
};

// The texts of the error words, by action; "failed" stands for a failure without a word.
const WORDS = Object.freeze({
  verify: {
    busy: () => STOP_AND_WAIT,
    repairRequired: () =>
      pair(
        'The records of the installation do not agree. Reinstall the app from your library. Your settings will be preserved.',
        'Записи об установке не согласуются. Переустановите приложение из библиотеки. Ваши настройки сохранятся.',
      ),
    invalidConfiguration: (restart) => REMOVE_AND_INSTALL(restart, 'The app folder did not pass Launcher’s checks.', 'Папка приложения не прошла проверку Launcher.'),
    failed: (restart) => pair(`Could not check files. ${AGAIN(restart).en}`, `Не удалось проверить файлы. ${AGAIN(restart).ru}`),
  },
  uninstall: {
    busy: () =>
      pair(
        'Stop Overlay and wait for any installation to finish, then try again.',
        'Остановите Overlay и дождитесь завершения установки, затем повторите попытку.',
      ),
    failed: (restart) =>
      pair(
        `Could not confirm removal. ${AGAIN(restart).en} Your account and settings are preserved.`,
        `Не удалось подтвердить удаление. ${AGAIN(restart).ru} Аккаунт и настройки сохранены.`,
      ),
  },
  reinstall: {
    busy: () => STOP_AND_WAIT,
    invalidConfiguration: (restart) =>
      REMOVE_AND_INSTALL(
        restart,
        'The app folder or the downloaded build did not pass Launcher’s checks, and nothing was changed.',
        'Папка приложения или загруженная сборка не прошли проверку Launcher, ничего не изменено.',
      ),
    repairRequired: () =>
      pair(
        'The installed files still do not match their release. Try again. If it fails again, remove the app and install it again.',
        'Установленные файлы по-прежнему не совпадают с выпуском. Повторите попытку. Если ошибка повторится, удалите приложение и установите его снова.',
      ),
    failed: (restart) => pair(`Could not reinstall the app. ${AGAIN(restart).en}`, `Не удалось переустановить приложение. ${AGAIN(restart).ru}`),
  },
  install: INSTALL_WORDS,
  update: INSTALL_WORDS,
  launch: {
    failed: () =>
      pair(
        'Launcher could not start Overlay now. Check that Dota 2 is running, refresh the library and try again.',
        'Launcher не смог запустить Overlay. Проверьте, что Dota 2 запущена, обновите библиотеку и повторите попытку.',
      ),
  },
  retry: {
    failed: () =>
      pair(
        'The download could not be resumed. Refresh the library and try again.',
        'Не удалось возобновить загрузку. Обновите библиотеку и повторите попытку.',
      ),
  },
  stop: {
    failed: (restart) => pair(`Could not stop Overlay. ${AGAIN(restart).en}`, `Не удалось остановить Overlay. ${AGAIN(restart).ru}`),
  },
  cancel: {
    failed: () =>
      pair(
        'The download could not be cancelled; it may have just finished. Refresh the library.',
        'Не удалось отменить загрузку: возможно, она только что завершилась. Обновите библиотеку.',
      ),
  },
});

/** `text` with FOLDER_MARK put apart: [{text}, {folder}, …] for a page that shows the folder as a path. */
export function textParts(text, folder) {
  return text
    .split(FOLDER_MARK)
    .flatMap((part, index) => (index === 0 ? [{ text: part }] : [{ folder }, { text: part }]))
    .filter((part) => part.folder !== undefined || part.text !== '');
}

/** The restart phrase of this desktop: {en, ru}. `closeAction` is "exit" where closing the window ends Launcher. */
export const restartPhrase = (closeAction) => RESTART[closeAction === 'exit' ? 'window' : 'tray'];

/**
 * The message of `refusal` in `locale`: {title, text, parts, folder, entries, more, offersRemoval}. `text` reads the
 * whole sentence; `parts` is the same with the folder apart (see textParts). `closeAction` is what closing the window
 * does on this desktop ("exit" without a tray), which decides how a restart is named.
 */
export function refusalMessage(refusal, locale, closeAction = 'hide') {
  const action = TITLES[refusal.action] ? refusal.action : 'install';
  const restart = restartPhrase(closeAction);
  const words = WORDS[action];
  const text = REASONS[refusal.reason]?.(restart, refusal) ?? (words[refusal.error] ?? words.failed)(restart);
  const strangers = refusal.reason === 'strangers';
  const shown = localeText(locale, text);
  return {
    title: localeText(locale, TITLES[action]),
    text: refusal.folder ? shown.replaceAll(FOLDER_MARK, refusal.folder) : shown,
    parts: textParts(shown, refusal.folder),
    folder: refusal.folder,
    entries: strangers ? (refusal.entries ?? []) : [],
    more: strangers && refusal.more > 0 ? moreText(refusal.more, locale) : '',
    offersRemoval: refusal.reason === 'releaseUnavailable',
  };
}

function moreText(count, locale) {
  return localeText(locale, pair(`and ${count} more`, `и ещё ${count}`));
}

// A failed install job whose cause the core knows: the card tells that cause instead of the general entry of the
// error word (a disk that refuses writes is not a lack of free space). Its catalogue code stays, for support.
const JOB_CAUSES = Object.freeze({
  readOnly: () => ({
    en: {
      title: 'The disk does not allow changes',
      explanation: 'Launcher could not write the app files: the disk or the app folder is read-only. The installed version was not changed.',
      steps: ['Make the disk or the app folder writable.', 'Then start the installation again.'],
    },
    ru: {
      title: 'Диск не позволяет вносить изменения',
      explanation: 'Launcher не смог записать файлы приложения: диск или папка приложения доступны только для чтения. Установленная версия не изменилась.',
      steps: ['Разрешите запись на диск или в папку приложения.', 'Затем запустите установку снова.'],
    },
  }),
  rootUnavailable: (restart) => ({
    en: {
      title: 'App folder changed',
      explanation: 'The app folder changed while Launcher was running and could not be opened again.',
      steps: [`${capitalized(restart.en)}.`, 'If this repeats, check that the folder belongs to you and is not a link, and send support the report.'],
    },
    ru: {
      title: 'Папка приложения изменилась',
      explanation: 'Папка приложения изменилась во время работы Launcher, и открыть её заново не удалось.',
      steps: [`${capitalized(restart.ru)}.`, 'Если ошибка повторится, проверьте, что папка принадлежит вам и не является ссылкой, и отправьте отчёт в поддержку.'],
    },
  }),
  noSpace: () => ({
    en: {
      title: 'The disk is full',
      explanation: 'Launcher could not write the app files: the disk that holds the app folder has no free space left. The installed version was not changed.',
      steps: ['Free some space on that disk.', 'Then start the installation again.'],
    },
    ru: {
      title: 'Диск заполнен',
      explanation: 'Launcher не смог записать файлы приложения: на диске с папкой приложения не осталось места. Установленная версия не изменилась.',
      steps: ['Освободите место на этом диске.', 'Затем запустите установку снова.'],
    },
  }),
  processLimit: (restart) => ({
    en: {
      title: 'A system limit was reached',
      explanation: 'Launcher reached a limit the system sets on its open files or threads, so the installation stopped. The installed version was not changed.',
      steps: ['Close programs you do not need, then start the installation again.', `If it repeats, ${restart.en}.`],
    },
    ru: {
      title: 'Достигнуто системное ограничение',
      explanation: 'Launcher достиг системного ограничения на число открытых файлов или потоков, поэтому установка остановилась. Установленная версия не изменилась.',
      steps: ['Закройте ненужные программы и запустите установку снова.', `Если ошибка повторится, ${restart.ru}.`],
    },
  }),
  releaseUnavailable: () => ({
    en: {
      title: 'Version not available',
      explanation: 'The version to install can no longer be downloaded.',
      steps: ['Refresh the library to see the version on offer.', 'If this repeats, send support the report.'],
    },
    ru: {
      title: 'Версия недоступна',
      explanation: 'Версию для установки больше нельзя загрузить.',
      steps: ['Обновите библиотеку, чтобы увидеть доступную версию.', 'Если ошибка повторится, отправьте отчёт в поддержку.'],
    },
  }),
});

/** The card texts {title, explanation, steps} of a failed job's known cause, or undefined for none. */
export function jobCauseTexts(cause, locale, closeAction = 'hide') {
  const texts = JOB_CAUSES[cause]?.(restartPhrase(closeAction));
  return texts ? localeText(locale, texts) : undefined;
}
