// Shared checks for every record the page receives from the core. A store runs its record's checks in full
// before it uses any field; a record that fails one is not shown or kept at all.

const UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const VERSIONED_UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const TOKEN_PATTERN = /^[A-Za-z0-9._-]{1,64}$/;
// eslint-disable-next-line no-control-regex
const CONTROL_PATTERN = /[\u0000-\u001f\u007f]/;
const U32_MAX = 4294967295;
const DATE_TEXT_MAX = 40;

export function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The value is an object whose own keys are exactly `keys`: a missing key and an extra key both fail. */
export function isExactRecord(value, keys) {
  if (!isPlainObject(value)) return false;
  return Reflect.ownKeys(value).length === keys.length && keys.every((key) => Object.hasOwn(value, key));
}

/** Like `isExactRecord`, but each of `optional` may be left out; an unknown key still fails. */
export function isExactRecordWithOptional(value, required, optional) {
  if (!isPlainObject(value)) return false;
  return isExactRecord(value, [...required, ...optional.filter((key) => Object.hasOwn(value, key))]);
}

/** Enumerated text: one of `words`, case-sensitive. */
export function isEnumText(value, words) {
  return typeof value === 'string' && words.includes(value);
}

export function isBoolean(value) {
  return value === true || value === false;
}

export function isUuidText(value) {
  return typeof value === 'string' && UUID_PATTERN.test(value);
}

/** UUID text with a version digit 1 to 8 and the RFC 4122 variant; the nil UUID fails. */
export function isVersionedUuidText(value) {
  return typeof value === 'string' && VERSIONED_UUID_PATTERN.test(value);
}

/** An integer a double holds exactly (at most 2^53 - 1 in magnitude), not below `minimum`. */
export function isSafeCount(value, minimum = 0) {
  return Number.isSafeInteger(value) && value >= minimum;
}

export function isU32(value) {
  return isSafeCount(value, 0) && value <= U32_MAX;
}

export function utf8ByteLength(text) {
  return new TextEncoder().encode(text).length;
}

function measuredLength(text, unit) {
  switch (unit) {
    case 'codePoints':
      return [...text].length;
    case 'utf8Bytes':
      // What the core counts for sign-in fields, so both sides refuse the same input.
      return utf8ByteLength(text);
    default:
      return text.length;
  }
}

/**
 * A string whose length lies in [min, max], counted in UTF-16 code units unless `unit` says "codePoints" or
 * "utf8Bytes". `trimmed`: equals its trimmed form; `nonBlank`: non-empty once trimmed; `noControl`: holds no
 * character U+0000 to U+001F or U+007F.
 */
export function isBoundedText(value, { min = 0, max, unit = 'utf16', trimmed = false, nonBlank = false, noControl = false }) {
  if (typeof value !== 'string') return false;
  const length = measuredLength(value, unit);
  if (length < min || length > max) return false;
  if (trimmed && value !== value.trim()) return false;
  if (nonBlank && value.trim() === '') return false;
  if (noControl && CONTROL_PATTERN.test(value)) return false;
  return true;
}

/** 1 to 64 characters of A-Z, a-z, 0-9, ".", "_" and "-". */
export function isTokenText(value) {
  return typeof value === 'string' && TOKEN_PATTERN.test(value);
}

/** A short string that the page's date parser turns into a finite time. */
export function isDateText(value) {
  return typeof value === 'string' && value.length <= DATE_TEXT_MAX && Number.isFinite(Date.parse(value));
}

/**
 * Whether two checked records hold the same values (JSON data: objects, arrays, texts, numbers, booleans, null).
 * A store keeps the record it shows when a later read finds the same one, so nothing that shows it is worked out
 * again.
 */
export function isSameRecord(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.hasOwn(b, key) && isSameRecord(a[key], b[key]));
}

/** A folder as the core names it: an absolute path as display text, one line, at most 4,096 characters. */
export function isFolderText(value) {
  return isBoundedText(value, { min: 2, max: 4096, noControl: true }) && value.startsWith('/');
}
