// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { catalogueCodeFor, catalogueEntryFor, isLaunchFailure, launchIssueOf, libraryIssueOf } from '../../src/lib/support/issues.js';
import { ATTEMPT_ID, diagnostic, launchFailure } from '../support/product-records.js';

describe('catalogueCodeFor', () => {
  test.each([
    ['launch', 'buildUnavailable', 'ZEL-LAUNCH-001'],
    ['launch', 'gamePathRequired', 'ZEL-LAUNCH-003'],
    ['launch', 'interrupted', 'ZEL-LAUNCH-005'],
    ['launch', 'originalProcessExited', 'ZEL-LAUNCH-006'],
    ['launch', 'originalUnresolved', 'ZEL-LAUNCH-008'],
    ['install', 'disabled', 'ZEL-INSTALL-001'],
    ['install', 'storage', 'ZEL-INSTALL-006'],
    ['install', 'settingsBackup', 'ZEL-INSTALL-006'],
    ['install', 'unavailable', 'ZEL-INSTALL-009'],
    ['install', 'denied', 'ZEL-STATE-001'],
    ['library', 'authRequired', 'ZEL-LIBRARY-001'],
    ['library', 'network', 'ZEL-LIBRARY-002'],
    ['library', 'stale', 'ZEL-LIBRARY-006'],
    ['library', 'loading', 'ZEL-STATE-001'],
    ['startup', 'instance', 'ZEL-START-001'],
    ['start', 'instance', 'ZEL-STATE-001'],
    ['launch', 'storage', 'ZEL-STATE-001'],
    ['auth', 'unavailable', 'ZEL-AUTH-001'],
  ])('(%s, %s) is %s', (category, reason, code) => {
    expect(catalogueCodeFor(category, reason)).toBe(code);
  });
});

describe('catalogueEntryFor', () => {
  test.each([
    ['ZEL-INSTALL-006', 'ZEL-INSTALL-006', 'File operation failed'],
    ['ZEL-AUTH-001', 'ZEL-AUTH-001', 'Session unavailable'],
    ['ZEL-REPORT-001', 'ZEL-STATE-001', 'Product state unavailable'],
    ['ZEL-UPDATE-001', 'ZEL-STATE-001', 'Product state unavailable'],
    ['zel-install-006', 'ZEL-STATE-001', 'Product state unavailable'],
    [undefined, 'ZEL-STATE-001', 'Product state unavailable'],
  ])('%s shows the entry %s', (code, shown, title) => {
    const entry = catalogueEntryFor(code);
    expect(entry.code).toBe(shown);
    expect(entry.en.title).toBe(title);
  });

  test('every entry carries both languages with two steps, three for ZEL-START-003', () => {
    for (const code of ['ZEL-LAUNCH-001', 'ZEL-INSTALL-009', 'ZEL-START-003']) {
      const entry = catalogueEntryFor(code);
      const steps = code === 'ZEL-START-003' ? 3 : 2;
      expect(entry.ru.steps).toHaveLength(steps);
      expect(entry.en.steps).toHaveLength(steps);
    }
  });
});

describe('launchIssueOf', () => {
  test.each([
    ['a drained interruption', launchFailure(), 'ZEL-LAUNCH-005'],
    ['an undrained interruption', launchFailure({ originalDrained: false }), 'ZEL-LAUNCH-008'],
    ['an undrained exit', launchFailure({ reason: 'originalProcessExited', originalDrained: false, exitCode: 3 }), 'ZEL-LAUNCH-008'],
    ['a drained exit', launchFailure({ reason: 'originalProcessExited', exitCode: 3 }), 'ZEL-LAUNCH-006'],
    ['a completion not confirmed', launchFailure({ reason: 'originalCompletionUnknown' }), 'ZEL-LAUNCH-007'],
  ])('%s gives %s and keeps the record', (_name, failure, code) => {
    expect(launchIssueOf(failure)).toEqual({ code, failure });
  });
});

describe('libraryIssueOf', () => {
  test.each([
    [{ status: 'loading' }, undefined],
    [{ status: 'ready', products: [] }, undefined],
    [{ status: 'network' }, { code: 'ZEL-LIBRARY-002' }],
    [{ status: 'sessionUnavailable' }, { code: 'ZEL-LIBRARY-004' }],
    [{ status: 'invalidResponse' }, { code: 'ZEL-LIBRARY-005' }],
    [{ status: 'offline' }, { code: 'ZEL-STATE-001' }],
  ])('%j gives %j', (library, issue) => {
    expect(libraryIssueOf(library)).toEqual(issue);
  });
});

describe('isLaunchFailure', () => {
  test.each([
    ['no exit code', launchFailure(), true],
    ['an exit code', launchFailure({ exitCode: 4294967295 }), true],
    ['an exit code above 32 bits', launchFailure({ exitCode: 4294967296 }), false],
    ['a negative exit code', launchFailure({ exitCode: -1 }), false],
    ['no exitCode key', { reason: 'interrupted', originalDrained: true }, false],
    ['an unknown reason', launchFailure({ reason: 'crashed' }), false],
    ['a text for originalDrained', launchFailure({ originalDrained: 'true' }), false],
    ['an extra key', { ...launchFailure(), extra: 1 }, false],
    ['a diagnostic', launchFailure({ diagnostic: diagnostic() }), true],
    ['elapsedMs of a whole day', launchFailure({ diagnostic: diagnostic({ elapsedMs: 86400000 }) }), true],
    ['elapsedMs a millisecond over', launchFailure({ diagnostic: diagnostic({ elapsedMs: 86400001 }) }), false],
    ['an upper-case attempt id', launchFailure({ diagnostic: diagnostic({ attemptId: ATTEMPT_ID.toUpperCase() }) }), false],
    ['a fifth diagnostic key', launchFailure({ diagnostic: { ...diagnostic(), note: 'x' } }), false],
    ['an unknown stage', launchFailure({ diagnostic: diagnostic({ stage: 'boot' }) }), false],
    ['an unknown cause', launchFailure({ diagnostic: diagnostic({ cause: 'timeout' }) }), false],
    ['a null diagnostic', launchFailure({ diagnostic: null }), false],
    ['null', null, false],
  ])('%s: %s', (_name, value, accepted) => {
    expect(isLaunchFailure(value)).toBe(accepted);
  });
});
