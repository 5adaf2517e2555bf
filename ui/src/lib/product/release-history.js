// The overlay's release notes built into the interface, newest first, and the release notes view of the version
// tab: which version it talks about, what changed in it, and the dated history before it.

import { localeText } from '../locale.js';

const entry = (version, publishedOn, summary, changes) => Object.freeze({ version, publishedOn, summary, changes });

export const overlayReleaseHistory = Object.freeze([
  entry(
    '0.2.15',
    '2026-11-18',
    { en: 'Fewer timer and alert redraws.', ru: 'Меньше перерисовок таймеров и уведомлений.' },
    {
      en: [
        'Timers and alerts now need fewer redraws. Timer rings take widget size and display scaling into account.',
        'Hidden match statistics no longer refresh their display in the background.',
      ],
      ru: [
        'Таймеры и уведомления теперь требуют меньше перерисовок. Кольца учитывают размер виджета и масштаб экрана.',
        'Скрытые показатели матча больше не обновляют своё отображение в фоне.',
      ],
    },
  ),
  entry(
    '0.2.14',
    '2026-11-18',
    {
      en: 'New default layout, timer groups and BuffTracker counter-picks.',
      ru: 'Новая стандартная раскладка, группы таймеров и контрпики BuffTracker.',
    },
    {
      en: [
        'A new layout is used on first launch and when you reset settings. Updating keeps your saved layout.',
        'You can now move timers as a group. Notifications stack more neatly.',
        'Counter-pick tips use BuffTracker data. The overlay status no longer flashes an error during background checks.',
      ],
      ru: [
        'Новая раскладка применяется при первом запуске и при сбросе настроек. Сохранённая раскладка остаётся на месте после обновления.',
        'Таймеры теперь можно перемещать всей группой. Уведомления аккуратнее располагаются друг под другом.',
        'Подсказки по контрпикам используют данные BuffTracker. Во время фоновой самопроверки статус оверлея больше не мигает сообщением об ошибке.',
      ],
    },
  ),
  entry(
    '0.2.13',
    '2026-11-05',
    {
      en: 'The status check more clearly explains why the overlay window is hidden.',
      ru: 'Самопроверка точнее объясняет, почему окно оверлея скрыто.',
    },
    {
      en: ['Improved overlay status reporting and explanations of why its window is hidden.'],
      ru: ['Уточнено определение состояния оверлея и причин, по которым его окно скрыто.'],
    },
  ),
  entry(
    '0.2.12',
    '2026-11-04',
    { en: 'Added a short introduction to overlay settings.', ru: 'Добавлено короткое знакомство с настройками оверлея.' },
    {
      en: [
        'A first-launch hint shows how to open edit mode.',
        'A short introduction shows how to move widgets and choose useful tips. You can skip it or open it again.',
      ],
      ru: [
        'При первом запуске появляется подсказка, как открыть режим редактирования.',
        'Короткое знакомство показывает, как перемещать виджеты и выбирать нужные подсказки. Его можно пропустить или открыть снова.',
      ],
    },
  ),
  entry(
    '0.2.11',
    '2026-11-03',
    {
      en: 'Reports more clearly identify where and why the overlay failed.',
      ru: 'В отчётах точнее указаны этап и причина сбоя оверлея.',
    },
    {
      en: ['Reports include clearer details about where and why the overlay failed.'],
      ru: ['В отчёте точнее указаны этап и причина сбоя оверлея.'],
    },
  ),
  entry(
    '0.2.10',
    '2026-11-02',
    {
      en: 'Improved timers, tips and edit mode. The overlay hides when switching to another window.',
      ru: 'Улучшена работа таймеров, подсказок и режима редактирования. Оверлей скрывается при переключении в другое окно.',
    },
    {
      en: [
        'Reduced the load from timers and tips.',
        'The overlay hides when you switch from Dota 2 to another window.',
        'Fixed widgets disappearing when entering or leaving edit mode.',
        'Timers and notifications now use only game object images.',
      ],
      ru: [
        'Снижена нагрузка от таймеров и подсказок.',
        'Оверлей скрывается при переключении из Dota 2 в другое окно.',
        'Убраны исчезновения виджетов при входе в режим редактирования и выходе из него.',
        'В таймерах и уведомлениях оставлены только изображения игровых объектов.',
      ],
    },
  ),
  entry(
    '0.2.9',
    '2026-11-01',
    { en: 'Fixed overlay startup in practice and bot matches.', ru: 'Исправлен запуск оверлея в тренировке и матчах с ботами.' },
    { en: ['Fixed overlay startup in practice and bot matches.'], ru: ['Исправлен запуск оверлея в тренировке и матчах с ботами.'] },
  ),
  entry(
    '0.2.8',
    '2026-10-27',
    {
      en: 'Improved enemy hero detection across screen sizes. The counter-pick panel is fixed on the left below the heroes.',
      ru: 'Улучшено распознавание вражеских героев на экранах разных размеров. Панель контрпиков закреплена слева под героями.',
    },
    {
      en: ['Improved enemy hero detection across screen sizes.', 'The counter-pick panel is fixed on the left below the heroes.'],
      ru: ['Улучшено распознавание вражеских героев на экранах разных размеров.', 'Панель контрпиков закреплена слева под героями.'],
    },
  ),
  entry('0.2.6', undefined, undefined, {
    en: [
      'Hero builds and the meta table load from Zel servers.',
      'The last successful builds are kept if the source is unavailable.',
      'Overlay can be stopped without closing Launcher.',
    ],
    ru: [
      'Билды героев и таблица меты загружаются с сервера Zel.',
      'При сбое источника сохраняются последние успешно загруженные билды.',
      'Оверлей можно остановить, оставив лаунчер открытым.',
    ],
  }),
]);

const linesOf = (notes, locale) => (locale === 'en' ? notes.en : notes.ru);

/**
 * The version tab's notes for `versions` ({installed, available, installedNotes, availableNotes}): the version
 * shown (the available one, else the installed one), its changes (the core's notes first, then the built-in
 * ones), and the dated history of the releases before it.
 */
export function releaseNotesViewFor(versions = {}, locale = 'ru', history = overlayReleaseHistory) {
  const { installed, available, installedNotes, availableNotes } = versions;
  const version = available ?? installed ?? undefined;
  const at = version === undefined ? -1 : history.findIndex((item) => item.version === version);
  const builtIn = at >= 0 ? history[at] : undefined;
  const recordNotes = [availableNotes, installedNotes].find((notes) => notes && notes.version === version);
  const entries = (builtIn ? history.slice(at + 1) : history)
    .filter((item) => item.publishedOn && item.summary)
    .map((item) => ({ version: item.version, publishedOn: item.publishedOn, summary: localeText(locale, item.summary) }));
  if (
    installedNotes &&
    installedNotes.version === installed &&
    installedNotes.version !== version &&
    !entries.some((item) => item.version === installedNotes.version)
  ) {
    entries.unshift({ version: installedNotes.version, summary: linesOf(installedNotes, locale)[0] });
  }
  let changes;
  if (recordNotes) changes = linesOf(recordNotes, locale);
  else if (builtIn) changes = linesOf(builtIn.changes, locale);
  return { version, installed: version !== undefined && version === installed, changes, history: entries };
}

// A date format is costly to make (the engine loads its locale's and time zone's data each time) and the history
// is shown again with every read of the product: one is made per language and kept.
const releaseDateFormats = new Map();

/** A release date ("2026-11-18") as the medium date of the interface language, read in UTC. */
export function releaseDateText(publishedOn, locale) {
  const language = locale === 'en' ? 'en-GB' : 'ru-RU';
  let format = releaseDateFormats.get(language);
  if (!format) {
    format = new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeZone: 'UTC' });
    releaseDateFormats.set(language, format);
  }
  return format.format(new Date(`${publishedOn}T00:00:00Z`));
}
