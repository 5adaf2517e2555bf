// @vitest-environment node
import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { ERROR_CATALOGUE, errorCodeFor, errorEntryFor, MANUAL_REPORT_CODE } from '../../src/lib/errors/catalogue.js';
import { CATALOGUE_FILE, errorCatalogueModule, parseErrorCatalogue } from '../../../tools/error-catalogue.mjs';
import { TRAY_STEPS, stepsFor } from '../../src/lib/errors/without-tray.js';

const FILE_TEXT = readFileSync(CATALOGUE_FILE, 'utf8');

describe('the catalogue module', () => {
  test('holds the data file entry for entry, in order', () => {
    const fromFile = JSON.parse(FILE_TEXT).errors;
    expect(ERROR_CATALOGUE.map((e) => e.code)).toEqual(fromFile.map((e) => e.code));
    expect(ERROR_CATALOGUE).toEqual(fromFile);
  });

  test('cannot be changed by a caller', () => {
    expect(Object.isFrozen(ERROR_CATALOGUE)).toBe(true);
    expect(Object.isFrozen(ERROR_CATALOGUE[0].en.steps)).toBe(true);
  });
});

describe('errorCodeFor', () => {
  test.each([
    ['launch', 'originalProcessExited', 'ZEL-LAUNCH-006'],
    ['launch', 'originalUnresolved', 'ZEL-LAUNCH-008'],
    ['library', 'network', 'ZEL-LIBRARY-002'],
    ['install', 'settingsBackup', 'ZEL-INSTALL-006'],
    ['startup', 'window', 'ZEL-START-003'],
    ['start', 'window', 'ZEL-STATE-001'],
    ['install', 'network', 'ZEL-STATE-001'],
    ['update', 'unavailable', 'ZEL-STATE-001'],
  ])('(%s, %s) gives %s', (category, reason, code) => {
    expect(errorCodeFor(category, reason)).toBe(code);
  });
});

describe('errorEntryFor', () => {
  test('finds an entry by its code', () => {
    const entry = errorEntryFor('ZEL-LAUNCH-006');
    expect(entry.reason).toBe('originalProcessExited');
    expect(entry.ru.title).toBe('Overlay завершился');
  });

  test.each([MANUAL_REPORT_CODE, 'ZEL-UPDATE-001', 'zel-launch-006', undefined])('falls back to ZEL-STATE-001 for %s', (code) => {
    expect(errorEntryFor(code).code).toBe('ZEL-STATE-001');
  });
});

describe('the generator', () => {
  const ENTRY_A = '{"code":"ZEL-STATE-001","category":"state","reason":"unavailable"}';
  const ENTRY_B = '{"code":"ZEL-AUTH-001","category":"auth","reason":"unavailable"}';
  const lines = (...items) => items.join('\r\n') + '\r\n';

  test('reads a well-formed catalogue', () => {
    const text = lines('{"schemaVersion":1,"errors":[', `${ENTRY_A},`, ENTRY_B, ']}');
    expect(parseErrorCatalogue(text).errors.map((e) => e.code)).toEqual(['ZEL-STATE-001', 'ZEL-AUTH-001']);
    expect(errorCatalogueModule(text)).toMatch(/^export default \{"schemaVersion":1,"errors":\[/);
  });

  test.each([
    ['line feeds only', ['{"schemaVersion":1,"errors":[', `${ENTRY_A},`, ENTRY_B, ']}'].join('\n') + '\n'],
    ['no line end at the close', lines('{"schemaVersion":1,"errors":[', ENTRY_A, ']}').slice(0, -2)],
    ['two entries on one line', lines('{"schemaVersion":1,"errors":[', `${ENTRY_A},${ENTRY_B}`, ']}')],
    ['an entry over two lines', lines('{"schemaVersion":1,"errors":[', '{"code":"ZEL-STATE-001",', '"category":"state"}', ']}')],
    ['a missing comma', lines('{"schemaVersion":1,"errors":[', ENTRY_A, ENTRY_B, ']}')],
    ['another opening line', lines('{"errors":[', ENTRY_A, '],"schemaVersion":1}')],
    ['a bare line feed inside', lines('{"schemaVersion":1,"errors":[', `${ENTRY_A},`, `${ENTRY_B}\n`, ']}')],
  ])('refuses %s', (_, text) => {
    expect(() => parseErrorCatalogue(text)).toThrow(/error catalogue/);
  });
});

describe('steps on a desktop without a tray', () => {
  const mentionsTray = (text) => /tray|трее?\b|трей/i.test(text);
  const trayCases = ERROR_CATALOGUE.flatMap((entry) =>
    ['en', 'ru'].flatMap((locale) => entry[locale].steps.map((step, index) => ({ code: entry.code, locale, index, step }))),
  );

  test('every step that sends the user to the tray has a text without it, and only those', () => {
    const naming = trayCases.filter(({ step }) => mentionsTray(step)).map(({ code, index }) => [code, index]);
    const unique = [...new Map(naming.map((pair) => [pair.join('#'), pair])).values()];
    expect(unique.sort()).toEqual([...TRAY_STEPS].sort());
  });

  test.each(trayCases.filter(({ step }) => mentionsTray(step)))('$code step $index in $locale names no tray without one', ({ code, locale, index }) => {
    const steps = errorEntryFor(code)[locale].steps;
    const replaced = stepsFor(code, locale, steps, 'exit');
    expect(mentionsTray(replaced[index])).toBe(false);
    expect(replaced[index]).not.toBe(steps[index]);
    // The other steps stay, and with a tray nothing changes.
    expect(replaced.filter((_, at) => at !== index)).toEqual(steps.filter((_, at) => at !== index));
    expect(stepsFor(code, locale, steps, 'hide')).toEqual(steps);
  });
});
