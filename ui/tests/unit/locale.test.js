import { afterEach, describe, expect, test, vi } from 'vitest';
import { dictionaryFor, isLocale, localeDictionary, localeText, readLocale, saveLocale } from '../../src/lib/locale.js';

const KEY = 'corvane.launcher.locale';

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

test.each([
  ['ru', true],
  ['en', true],
  ['EN', false],
  ['en-GB', false],
  ['de', false],
  ['', false],
  [null, false],
  [undefined, false],
])('isLocale(%j) is %s', (value, expected) => {
  expect(isLocale(value)).toBe(expected);
});

describe('readLocale', () => {
  test.each([
    [null, 'ru'],
    ['en', 'en'],
    ['ru', 'ru'],
    ['EN', 'ru'],
    ['de', 'ru'],
    ['', 'ru'],
  ])('stored %j reads as %s and stays as it was', (stored, expected) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(readLocale()).toBe(expected);
    expect(localStorage.getItem(KEY)).toBe(stored);
  });

  test('a storage that throws reads as Russian, and saving into it is silently skipped', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readLocale()).toBe('ru');
    expect(() => saveLocale('en')).not.toThrow();
    expect(setItem).toHaveBeenCalledWith(KEY, 'en');
  });
});

test('saveLocale stores the code under the launcher key', () => {
  saveLocale('en');
  expect(localStorage.getItem(KEY)).toBe('en');
  expect(readLocale()).toBe('en');
});

test('both dictionaries hold the same 25 non-empty texts; anything but a language code gets Russian', () => {
  const ruKeys = Object.keys(localeDictionary.ru).sort();
  expect(ruKeys).toHaveLength(25);
  expect(Object.keys(localeDictionary.en).sort()).toEqual(ruKeys);
  for (const dictionary of [localeDictionary.ru, localeDictionary.en]) {
    for (const text of Object.values(dictionary)) expect(text.trim()).not.toBe('');
  }
  expect(dictionaryFor('en').shellTitle).toBe('Zel Launcher');
  for (const value of ['ru', 'EN', undefined, 7]) expect(dictionaryFor(value).shellTitle).toBe('Лаунчер Zel');
});

test('own texts pick English only for "en"', () => {
  const pair = { ru: 'Закрыть', en: 'Close' };
  expect([localeText('en', pair), localeText('ru', pair), localeText(undefined, pair), localeText('EN', pair)]).toEqual([
    'Close',
    'Закрыть',
    'Закрыть',
    'Закрыть',
  ]);
});
