// Checks of the account workspace's answers, the error codes it carries and the ids of the changes it is sent.
// Nothing of an answer is used before the whole answer passed its check.

import { isBoolean, isBoundedText, isDateText, isEnumText, isExactRecord, isPlainObject, isSafeCount, isVersionedUuidText } from '../bridge/records.js';

export const TICKET_CATEGORIES = Object.freeze(['general', 'account', 'technical', 'billing']);
export const WORKSPACE_ERROR_CODES = Object.freeze([
  'authRequired',
  'stale',
  'unavailable',
  'invalidRequest',
  'notFound',
  'conflict',
  'closed',
  'rateLimited',
  'unknownOutcome',
]);
export const SUBJECT_LIMIT = 200;
export const MESSAGE_LIMIT = 4000;
const PAGE_LIMIT = 50;
const CURSOR_MAX = 256;
const VERSION_PATTERN = /^[A-Za-z0-9._+-]{1,64}$/;

/** Text that is not blank and whose trimmed form has at most `limit` code points. */
export function isLimitedText(value, limit) {
  return typeof value === 'string' && isBoundedText(value.trim(), { min: 1, max: limit, unit: 'codePoints' });
}

export function codePointLength(text) {
  return [...text].length;
}

function isCursor(value) {
  return value === null || (typeof value === 'string' && value.length >= 1 && value.length <= CURSOR_MAX);
}

function isVersionNumber(value) {
  return isSafeCount(value, 1);
}

export function isSupportTicket(value) {
  if (!isExactRecord(value, ['ticketId', 'subject', 'category', 'legacy', 'status', 'version', 'createdAt', 'updatedAt'])) return false;
  if (!isVersionedUuidText(value.ticketId) || !isBoolean(value.legacy)) return false;
  const subjectOk = (value.legacy && value.subject === null) || isLimitedText(value.subject, SUBJECT_LIMIT);
  const categoryOk = (value.legacy && value.category === null) || isEnumText(value.category, TICKET_CATEGORIES);
  return (
    subjectOk &&
    categoryOk &&
    isEnumText(value.status, ['open', 'closed']) &&
    isVersionNumber(value.version) &&
    isDateText(value.createdAt) &&
    isDateText(value.updatedAt)
  );
}

export function isTicketMessage(value) {
  return (
    isExactRecord(value, ['messageId', 'sequence', 'author', 'message', 'createdAt']) &&
    isVersionedUuidText(value.messageId) &&
    isSafeCount(value.sequence) &&
    isEnumText(value.author, ['account', 'support']) &&
    isLimitedText(value.message, MESSAGE_LIMIT) &&
    isDateText(value.createdAt)
  );
}

export function isTicketIssue(value) {
  if (!isExactRecord(value, ['issueId', 'title', 'product', 'status', 'fixedVersion', 'version'])) return false;
  if (!isVersionedUuidText(value.issueId) || !isVersionNumber(value.version)) return false;
  if (!isBoundedText(value.title, { min: 1, max: SUBJECT_LIMIT, unit: 'codePoints', trimmed: true, noControl: true })) return false;
  if (typeof value.product !== 'string' || !VERSION_PATTERN.test(value.product)) return false;
  if (!isEnumText(value.status, ['needsInformation', 'investigating', 'released'])) return false;
  if (value.status === 'released') return typeof value.fixedVersion === 'string' && VERSION_PATTERN.test(value.fixedVersion);
  return value.fixedVersion === null;
}

const isPage = (list, check) => Array.isArray(list) && list.length <= PAGE_LIMIT && list.every(check);

export function isListResult(value) {
  return isExactRecord(value, ['schemaVersion', 'tickets', 'nextCursor']) && value.schemaVersion === 2 && isPage(value.tickets, isSupportTicket) && isCursor(value.nextCursor);
}

export function isReadResult(value, ticketId) {
  return (
    isExactRecord(value, ['schemaVersion', 'ticket', 'messages', 'nextCursor']) &&
    value.schemaVersion === 2 &&
    isSupportTicket(value.ticket) &&
    value.ticket.ticketId === ticketId &&
    isPage(value.messages, isTicketMessage) &&
    isCursor(value.nextCursor)
  );
}

export function isIssueResult(value, ticketId) {
  return (
    isExactRecord(value, ['schemaVersion', 'ticketId', 'issue']) &&
    value.schemaVersion === 1 &&
    value.ticketId === ticketId &&
    isVersionedUuidText(value.ticketId) &&
    (value.issue === null || isTicketIssue(value.issue))
  );
}

/** A create, reply or close answer; for a reply or a close it must name the request's own ticket. */
export function isChangeResult(value, request) {
  if (!isExactRecord(value, ['schemaVersion', 'ticketId', 'version', 'status']) || value.schemaVersion !== 2) return false;
  if (!isVersionedUuidText(value.ticketId) || !isVersionNumber(value.version) || !isEnumText(value.status, ['open', 'closed'])) return false;
  return request.operation === 'create' || value.ticketId === request.ticketId;
}

/**
 * Sends one workspace request and settles with {result} or {error, failed: true}; it never rejects, so every store takes the
 * same path for the core's error object, a failure of the bridge and an answer that fails its check.
 */
export async function workspaceOutcome(call, request) {
  try {
    return { result: await call('launcher_account_workspace', { request }), error: undefined, failed: false };
  } catch (error) {
    return { result: undefined, error, failed: true };
  }
}

/** The `code` of a workspace error (further keys allowed), or `fallback`. */
export function workspaceErrorCode(error, fallback) {
  return isPlainObject(error) && isEnumText(error.code, WORKSPACE_ERROR_CODES) ? error.code : fallback;
}

/** A new UUID version 7: the Unix time in milliseconds, then random bits. */
export function newRequestId(now = Date.now()) {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  let time = now;
  for (let index = 5; index >= 0; index -= 1) {
    bytes[index] = time % 256;
    time = Math.floor(time / 256);
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x70;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * One job at a time; of the jobs submitted while one runs only the last one runs. `run` answers a promise that
 * settles when the runner has no more work.
 */
export function createLatestRunner() {
  let waiting = null;
  let loop = null;
  return {
    run(job) {
      waiting = job;
      loop ??= (async () => {
        await Promise.resolve();
        try {
          while (waiting) {
            const next = waiting;
            waiting = null;
            try {
              await next();
            } catch {
              // A job reports through the state it publishes; one that throws must not stop the next.
            }
          }
        } finally {
          loop = null;
        }
      })();
      return loop;
    },
    clear() {
      waiting = null;
    },
    get running() {
      return loop ?? Promise.resolve();
    },
  };
}
