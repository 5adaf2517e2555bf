import { describe, expect, test } from 'vitest';
import { overlayReleaseHistory, releaseDateText, releaseNotesViewFor } from '../../src/lib/product/release-history.js';

const DATED = ['0.2.15', '0.2.14', '0.2.13', '0.2.12', '0.2.11', '0.2.10', '0.2.9', '0.2.8'];
const notes = (version, en) => ({ version, en, ru: en.map((line) => `ru ${line}`) });

describe('release notes view', () => {
  test.each([
    [
      'installed 0.2.15, nothing available',
      { installed: '0.2.15' },
      { version: '0.2.15', installed: true, changes: overlayReleaseHistory[0].changes.en, history: DATED.slice(1) },
    ],
    [
      'installed 0.2.14 with an available 0.2.15 whose notes are sent',
      { installed: '0.2.14', available: '0.2.15', availableNotes: notes('0.2.15', ['Sent line.']) },
      { version: '0.2.15', installed: false, changes: ['Sent line.'], history: DATED.slice(1) },
    ],
    [
      'an available 0.2.16 that is not built in, installed 0.2.15 with its notes',
      {
        installed: '0.2.15',
        available: '0.2.16',
        availableNotes: notes('0.2.16', ['New.']),
        installedNotes: notes('0.2.15', ['Old.']),
      },
      { version: '0.2.16', installed: false, changes: ['New.'], history: DATED },
    ],
    ['nothing known', {}, { version: undefined, installed: false, changes: undefined, history: DATED }],
    ['null versions as the record sends them', { installed: null, available: null }, { version: undefined, installed: false, changes: undefined, history: DATED }],
    ['the undated 0.2.6', { installed: '0.2.6' }, { version: '0.2.6', installed: true, changes: overlayReleaseHistory.at(-1).changes.en, history: [] }],
    ['a version without notes anywhere', { installed: '0.3.0' }, { version: '0.3.0', installed: true, changes: undefined, history: DATED }],
  ])('%s', (_name, versions, expected) => {
    const view = releaseNotesViewFor(versions, 'en');
    expect({ ...view, history: view.history.map((item) => item.version) }).toEqual(expected);
  });

  test('an installed version that is not built in leads the history with the first line of its notes, undated', () => {
    const view = releaseNotesViewFor({ installed: '0.2.16', available: '0.2.17', installedNotes: notes('0.2.16', ['First.', 'Second.']) }, 'ru');
    expect(view.history[0]).toEqual({ version: '0.2.16', summary: 'ru First.' });
    expect(view.history.slice(1).map((item) => item.version)).toEqual(DATED);
  });

  test('history entries carry the summary of the language and their date', () => {
    const [first] = releaseNotesViewFor({ installed: '0.2.15' }, 'ru').history;
    expect(first).toEqual({ version: '0.2.14', publishedOn: '2026-11-18', summary: 'Новая стандартная раскладка, группы таймеров и контрпики BuffTracker.' });
  });

  test.each([
    ['2026-11-18', 'en', '18 Nov 2026'],
    ['2026-10-27', 'ru', '27 окт. 2026 г.'],
  ])('%s in %s reads "%s" whatever the local time zone', (date, locale, expected) => {
    expect(releaseDateText(date, locale).replace(/\u00a0/g, ' ')).toBe(expected);
  });
});
