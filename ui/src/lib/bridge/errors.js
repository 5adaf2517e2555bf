// Reading the error values that rejected command calls carry. Anything without a usable shape gives the caller's
// fallback, so a text from the shell or a failure of the bridge itself takes the same path as an unknown code.

import { isExactRecord, isUuidText } from './records.js';

const REPORT_ERROR_CODES = ['authRequired', 'stale', 'unavailable', 'invalidReport', 'conflict', 'rateLimited', 'unknownOutcome'];
const DAILY_LIMIT_MAX_SECONDS = 86400;

/** The `code` of a one-key {code} error whose code is one of the problem-report words; else `fallback`. */
export function errorCodeOf(value, fallback) {
  if (isExactRecord(value, ['code']) && REPORT_ERROR_CODES.includes(value.code)) return value.code;
  return fallback;
}

/** Seconds until problem reports may be sent again, from a {code: "dailyLimit", retryAfterSeconds} error. */
export function dailyLimitRetryAfter(value) {
  if (!isExactRecord(value, ['code', 'retryAfterSeconds']) || value.code !== 'dailyLimit') return undefined;
  const seconds = value.retryAfterSeconds;
  return Number.isInteger(seconds) && seconds >= 1 && seconds <= DAILY_LIMIT_MAX_SECONDS ? seconds : undefined;
}

/** The UUID text under `key` of a result that holds exactly that one key, such as {requestId} or {ticketId}. */
export function uuidFieldOf(value, key) {
  return isExactRecord(value, [key]) && isUuidText(value[key]) ? value[key] : undefined;
}
