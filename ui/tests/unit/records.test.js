// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { dailyLimitRetryAfter, errorCodeOf, uuidFieldOf } from '../../src/lib/bridge/errors.js';
import {
  isBoolean,
  isBoundedText,
  isDateText,
  isEnumText,
  isExactRecord,
  isExactRecordWithOptional,
  isSafeCount,
  isTokenText,
  isU32,
  isUuidText,
  isVersionedUuidText,
} from '../../src/lib/bridge/records.js';

const UUID_V7 = '0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b';
const NIL_UUID = '00000000-0000-0000-0000-000000000000';

describe('errorCodeOf', () => {
  test.each(['authRequired', 'stale', 'unavailable', 'invalidReport', 'conflict', 'rateLimited', 'unknownOutcome'])('accepts {code: "%s"}', (code) => {
    expect(errorCodeOf({ code }, 'fallback')).toBe(code);
  });

  test.each([
    ['a second key', { code: 'stale', details: 1 }],
    ['a word outside the list', { code: 'notFound' }],
    ['the daily limit', { code: 'dailyLimit', retryAfterSeconds: 60 }],
    ['another letter case', { code: 'Stale' }],
    ['a bare string', 'stale'],
    ['null', null],
    ['an array', [{ code: 'stale' }]],
    ['an Error', Object.assign(new Error('x'), { code: 'stale' })],
    ['no code key', { error: 'stale' }],
  ])('gives the fallback for %s', (_name, value) => {
    expect(errorCodeOf(value, 'fallback')).toBe('fallback');
  });
});

describe('dailyLimitRetryAfter', () => {
  test.each([
    [1, 1],
    [86400, 86400],
    [0, undefined],
    [86401, undefined],
    [1.5, undefined],
    ['60', undefined],
  ])('retryAfterSeconds %s gives %s', (seconds, expected) => {
    expect(dailyLimitRetryAfter({ code: 'dailyLimit', retryAfterSeconds: seconds })).toBe(expected);
  });

  test('needs exactly the two keys and the code "dailyLimit"', () => {
    expect(dailyLimitRetryAfter({ code: 'rateLimited', retryAfterSeconds: 60 })).toBeUndefined();
    expect(dailyLimitRetryAfter({ code: 'dailyLimit' })).toBeUndefined();
    expect(dailyLimitRetryAfter({ code: 'dailyLimit', retryAfterSeconds: 60, limit: 10 })).toBeUndefined();
  });
});

test('uuidFieldOf takes the UUID of a one-key result only', () => {
  expect(uuidFieldOf({ requestId: UUID_V7 }, 'requestId')).toBe(UUID_V7);
  expect(uuidFieldOf({ requestId: UUID_V7 }, 'ticketId')).toBeUndefined();
  expect(uuidFieldOf({ requestId: UUID_V7, ticketId: UUID_V7 }, 'requestId')).toBeUndefined();
  expect(uuidFieldOf({ requestId: UUID_V7.toUpperCase() }, 'requestId')).toBeUndefined();
});

describe('record checks', () => {
  const snapshotKeys = ['revision', 'dotaStatus', 'overlayStatus'];
  const snapshot = { revision: 3, dotaStatus: 'running', overlayStatus: 'stopped' };

  // Each check with a value it accepts, then values it refuses: an extra key, a missing key, a wrong type, and
  // the edges that belong to that check.
  test.each([
    {
      name: 'exact keys',
      check: (value) => isExactRecord(value, snapshotKeys),
      good: [snapshot, { ...snapshot, revision: 'any value' }],
      bad: [{ ...snapshot, extra: 1 }, { revision: 3, dotaStatus: 'running' }, null, [3, 'running', 'stopped'], 'record'],
    },
    {
      name: 'exact keys with optional keys',
      check: (value) => isExactRecordWithOptional(value, snapshotKeys, ['lastLaunchFailure']),
      good: [snapshot, { ...snapshot, lastLaunchFailure: {} }],
      bad: [{ ...snapshot, extra: 1 }, { ...snapshot, lastLaunchFailure: {}, extra: 1 }, { dotaStatus: 'running', overlayStatus: 'stopped' }, null, []],
    },
    {
      name: 'enumerated text',
      check: (value) => isEnumText(value, ['notRunning', 'running', 'unavailable']),
      good: ['running'],
      bad: ['Running', 'stopped', '', 1, null],
    },
    { name: 'boolean', check: isBoolean, good: [true, false], bad: [0, 1, 'true', null] },
    {
      name: 'UUID text',
      check: isUuidText,
      good: [UUID_V7, NIL_UUID],
      bad: [UUID_V7.toUpperCase(), `${UUID_V7}0`, UUID_V7.replaceAll('-', ''), `{${UUID_V7}}`, 7],
    },
    {
      name: 'versioned UUID text',
      check: isVersionedUuidText,
      good: [UUID_V7, '6f1c2e3d-4b5a-4c6d-9e7f-8a9b0c1d2e3f'],
      bad: [NIL_UUID, '0190f0a8-1c2d-9e3f-8a4b-5c6d7e8f9a0b', '0190f0a8-1c2d-7e3f-ca4b-5c6d7e8f9a0b', null],
    },
    {
      name: 'safe count',
      check: (value) => isSafeCount(value),
      good: [0, 9007199254740991],
      bad: [-1, 9007199254740992, 1.5, '1', Number.NaN, null],
    },
    { name: 'safe count from 1', check: (value) => isSafeCount(value, 1), good: [1], bad: [0] },
    { name: 'unsigned 32-bit', check: isU32, good: [0, 4294967295], bad: [4294967296, -1, 0.5, '0'] },
    {
      name: 'token text',
      check: isTokenText,
      good: ['1.2.3-beta_4', 'a'.repeat(64)],
      bad: ['', 'a'.repeat(65), '1.2 3', 'версия', 12],
    },
    {
      name: 'date text',
      check: isDateText,
      good: ['2026-12-13T19:14:43Z', '2026-12-13'],
      bad: ['yesterday', `2026-12-13T19:14:43.000000000000000000000Z`, 1765653283000, null],
    },
  ])('$name', ({ check, good, bad }) => {
    for (const value of good) expect(check(value), JSON.stringify(value)).toBe(true);
    for (const value of bad) expect(check(value), JSON.stringify(value)).toBe(false);
  });

  test.each([
    ['UTF-16 units count a surrogate pair twice', '😀', { max: 1 }, false],
    ['code points count a surrogate pair once', '😀', { max: 1, unit: 'codePoints' }, true],
    ['UTF-8 bytes count Cyrillic twice', 'я'.repeat(128), { max: 254, unit: 'utf8Bytes' }, false],
    ['UTF-8 bytes within the bound', 'я'.repeat(127), { max: 254, unit: 'utf8Bytes' }, true],
    ['below the minimum', '', { min: 1, max: 5 }, false],
    ['untrimmed where it must equal its trimmed form', ' a@b.c', { max: 254, trimmed: true }, false],
    ['blank where it must not be', '   ', { max: 10, nonBlank: true }, false],
    ['a control character where none may be', 'a\u0007b', { max: 10, noControl: true }, false],
    ['DEL where no control character may be', 'a\u007fb', { max: 10, noControl: true }, false],
    ['a line feed where controls are allowed', 'a\nb', { max: 10 }, true],
    ['not a string', 42, { max: 10 }, false],
  ])('bounded text: %s', (_name, value, bounds, expected) => {
    expect(isBoundedText(value, bounds)).toBe(expected);
  });
});
