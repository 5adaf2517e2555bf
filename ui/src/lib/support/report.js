// Problem reports: the JSON text that describes one failure, the file a user can save, and the session through
// which a card prepares, shows and sends a report. Nothing is ever sent unless the user chose "Send report" on
// the exact text shown; a report whose delivery could not be confirmed is sent again under the same request id,
// so the core never opens a second support request for it.

import { get, writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { dailyLimitRetryAfter, errorCodeOf, uuidFieldOf } from '../bridge/errors.js';
import { isExactRecord, isSafeCount, isTokenText, isUuidText, utf8ByteLength } from '../bridge/records.js';
import { launcherVersion } from '../version.js';
import { catalogueCodeFor, catalogueEntryFor, isLaunchFailure } from './issues.js';

export const REPORT_SCHEMA_VERSION = 2;
export const REPORT_FILE_MAX_BYTES = 32768;
const DOTA_WORDS = ['running', 'absent', 'unavailable'];
const INSTALL_REASONS = ['disabled', 'stale', 'conflict', 'verification', 'storage', 'settingsBackup', 'recoveryFailed', 'repairRequired', 'unavailable'];
const OBJECT_URL_LIFETIME_MS = 1000;

/** The report's install section of an install detail, or undefined when the detail is not one the core accepts. */
export function installSectionOf(detail) {
  if (typeof detail !== 'object' || detail === null) return undefined;
  const { reason, releaseSequence, jobGeneration, receivedBytes, expectedBytes } = detail;
  if (!INSTALL_REASONS.includes(reason)) return undefined;
  if (!isSafeCount(releaseSequence, 1) || !isSafeCount(jobGeneration, 1) || !isSafeCount(receivedBytes)) return undefined;
  if (expectedBytes !== null && !(isSafeCount(expectedBytes, 1) && expectedBytes >= receivedBytes)) return undefined;
  // The core's catalogue files a failed settings backup under storage, and so does its report check.
  return { reason: reason === 'settingsBackup' ? 'storage' : reason, releaseSequence, jobGeneration, receivedBytes, expectedBytes };
}

function launchSectionOf(failure) {
  const section = {
    reason: failure.reason,
    originalCode: catalogueCodeFor('launch', failure.reason),
    exitCode: failure.exitCode,
    originalDrained: failure.originalDrained,
  };
  if (failure.diagnostic) {
    const { attemptId, stage, cause, elapsedMs } = failure.diagnostic;
    section.diagnostic = { attemptId, stage, cause, elapsedMs };
  }
  return section;
}

const timeText = (createdAt) => (typeof createdAt === 'string' ? createdAt : createdAt.toISOString());

/**
 * The report text of `issue`, with two-space indentation and its keys in a fixed order. `createdAt` is a Date,
 * or a text used as it stands (the card's issue key passes the empty text, so the key ignores the time).
 */
export function buildReportText(issue, context = {}, createdAt = new Date()) {
  const report = {
    schemaVersion: REPORT_SCHEMA_VERSION,
    launcherVersion,
    reportCreatedAt: timeText(createdAt),
    code: catalogueEntryFor(issue.code).code,
  };
  if (isTokenText(context?.overlayVersion)) report.overlayVersion = context.overlayVersion;
  if (DOTA_WORDS.includes(context?.dota)) report.dota = context.dota;
  if (isLaunchFailure(issue.failure)) report.launch = launchSectionOf(issue.failure);
  const install = installSectionOf(issue.install);
  if (install) report.install = install;
  return JSON.stringify(report, null, 2);
}

/** The report file of a text made at `createdAt`; a text over 32,768 bytes is refused. */
export function reportFileFromText(text, createdAt) {
  if (utf8ByteLength(text) > REPORT_FILE_MAX_BYTES) throw new RangeError('support_report_too_large');
  const name = `zel-launcher-report-${createdAt.toISOString().replace(/[:.Z]/g, '-')}.json`;
  return new File([text], name, { type: 'application/json' });
}

export function reportFileOf(issue, context) {
  const createdAt = new Date();
  return reportFileFromText(buildReportText(issue, context, createdAt), createdAt);
}

/** Hands `file` to the browser as a download. Throws when the page cannot make the link. */
export function downloadFile(file) {
  const url = URL.createObjectURL(file);
  const link = document.createElement('a');
  try {
    link.href = url;
    link.download = file.name;
    link.hidden = true;
    // The page-wide link handling opens links in the browser; this one is the page's own download.
    link.addEventListener('click', (event) => event.stopPropagation());
    document.body.append(link);
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), OBJECT_URL_LIFETIME_MS);
  }
}

export function downloadReport(issue, context) {
  downloadFile(reportFileOf(issue, context));
}

function manualRequestIdOf(result) {
  return isExactRecord(result, ['report', 'requestId']) && isUuidText(result.requestId) ? result.requestId : undefined;
}

function isManualReportText(value) {
  return typeof value === 'string' && value !== '' && utf8ByteLength(value) <= REPORT_FILE_MAX_BYTES;
}

const PREPARABLE = ['idle', 'declined', 'failed'];

/**
 * A card's report session. `contextStore` is the session context store ({epoch, available}); without one the
 * session never becomes available. Every reset advances an operation counter, so a result of an earlier
 * operation is dropped, and a request id such a dropped preparation returned is cancelled at once.
 */
export function createReportSession(contextStore, call = invokeCommand) {
  const state = writable({ available: false, status: 'idle' });
  let seen = { epoch: 0, available: false };
  let operation = 0;
  let requestId;
  let issueKey;
  let destroyed = false;
  let outcomeUnknown = false;
  let manualDescription;

  const value = () => get(state);
  const isCurrent = (number) => !destroyed && seen.available && operation === number;
  const isAvailable = () => !destroyed && seen.available;

  function cancel(id) {
    Promise.resolve()
      .then(() => call('launcher_cancel_support_report', { requestId: id }))
      .catch(() => {});
  }

  function reset(status = 'idle') {
    operation += 1;
    if (requestId) cancel(requestId);
    requestId = undefined;
    outcomeUnknown = false;
    manualDescription = undefined;
    state.set({ available: isAvailable(), status });
  }

  const unsubscribe =
    contextStore?.subscribe?.((context) => {
      const epoch = context?.epoch;
      const available = context?.available === true;
      if (epoch === seen.epoch && available === seen.available) return;
      seen = { epoch, available };
      reset();
    }) ?? (() => {});

  async function prepare(reportText, description, manual) {
    const current = value();
    if (current.available && current.status === 'uncertain' && requestId) {
      state.set({ ...current, status: 'consent' });
      return;
    }
    if (!current.available || !PREPARABLE.includes(current.status) || requestId) return;
    manualDescription = manual ? description : undefined;
    const number = ++operation;
    const shown = manual ? undefined : reportText;
    state.set({ available: true, status: 'preparing', ...(shown !== undefined && { report: shown }) });
    const failWith = (error) => {
      state.set({ available: true, status: 'failed', ...(shown !== undefined && { report: shown }), error, errorStage: 'prepare' });
    };
    let result;
    try {
      result = manual
        ? await call('launcher_prepare_manual_support_report', { description })
        : await call('launcher_prepare_support_report', { report: reportText });
    } catch (error) {
      if (isCurrent(number)) failWith(errorCodeOf(error, 'unavailable'));
      return;
    }
    const id = manual ? manualRequestIdOf(result) : uuidFieldOf(result, 'requestId');
    if (!isCurrent(number)) {
      if (id) cancel(id);
      return;
    }
    if (!id) {
      failWith('unavailable');
      return;
    }
    if (manual && !isManualReportText(result.report)) {
      cancel(id);
      failWith('invalidReport');
      return;
    }
    requestId = id;
    state.set({ available: true, status: 'consent', report: manual ? result.report : reportText });
  }

  async function send() {
    const current = value();
    if (!current.available || !requestId || (current.status !== 'consent' && current.status !== 'failed')) return;
    const number = operation;
    const { report } = current;
    state.set({ available: true, status: 'sending', report });
    let error;
    let ticketId;
    try {
      ticketId = uuidFieldOf(await call('launcher_send_support_report', { requestId }), 'ticketId');
    } catch (rejection) {
      error = rejection;
    }
    if (!isCurrent(number)) return;
    if (ticketId) {
      outcomeUnknown = false;
      state.set({ available: true, status: 'sent', ticketId });
      return;
    }
    const retryAfter = error === undefined ? undefined : dailyLimitRetryAfter(error);
    const code = retryAfter !== undefined ? 'dailyLimit' : error === undefined ? 'unknownOutcome' : errorCodeOf(error, 'unknownOutcome');
    if (code === 'unknownOutcome') outcomeUnknown = true;
    if (code === 'dailyLimit') outcomeUnknown = false;
    const failed = { available: true, status: 'failed', report, error: code, errorStage: 'send' };
    if (retryAfter !== undefined) failed.retryAt = Date.now() + retryAfter * 1000;
    state.set(failed);
  }

  function retry() {
    if (requestId) return send();
    if (manualDescription !== undefined) return prepare(undefined, manualDescription, true);
    const { report } = value();
    return report !== undefined ? prepare(report, undefined, false) : Promise.resolve();
  }

  function decline() {
    const current = value();
    if (current.status === 'sending') return;
    if (outcomeUnknown && requestId && current.report !== undefined) {
      state.set({ ...current, status: 'uncertain', error: 'unknownOutcome', errorStage: 'send' });
      return;
    }
    reset(current.status === 'sent' || current.errorStage === 'send' ? 'idle' : 'declined');
  }

  function setIssue(key) {
    if (key === issueKey) return;
    issueKey = key;
    reset();
  }

  function destroy() {
    if (destroyed) return;
    destroyed = true;
    unsubscribe();
    reset();
  }

  return {
    subscribe: state.subscribe,
    open: (reportText) => prepare(reportText, undefined, false),
    openManual: (description) => prepare(undefined, description, true),
    send,
    retry,
    decline,
    setIssue,
    destroy,
  };
}

const MINUTE_MS = 60000;

/** When another report may be sent, rounded up to the next whole minute, in the user's local time. */
export function retryTimeText(retryAt, locale) {
  const rounded = new Date(Math.ceil(retryAt / MINUTE_MS) * MINUTE_MS);
  const format = new Intl.DateTimeFormat(locale === 'en' ? 'en-US' : 'ru-RU', { day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit' });
  return format.format(rounded);
}

/** The session context store the root publishes to its descendants, found by its key's description. */
export function supportContextOf(contexts) {
  for (const [key, value] of contexts ?? []) {
    if (typeof key === 'symbol' && key.description === 'launcher-support-context') return value;
  }
  return undefined;
}
