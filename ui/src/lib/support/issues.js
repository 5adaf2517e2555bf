// What an error card shows: a catalogue code, the launch failure or failed install job it stems from, and the
// lookups from a failure to its catalogue entry. Unknown pairs and codes land on "ZEL-STATE-001" so a card can
// always say something the support team recognises.

import { errorCodeFor, errorEntryFor } from '../errors/catalogue.js';
import { isLaunchFailure } from '../lifecycle/launch-failure.js';

export { isLaunchFailure };

/** The catalogue code for a failure of `category` with `reason`; a pair the catalogue lacks gives ZEL-STATE-001. */
export const catalogueCodeFor = errorCodeFor;

/** The catalogue entry for `code`, or that of ZEL-STATE-001 for a code the catalogue lacks. */
export const catalogueEntryFor = errorEntryFor;

/**
 * The issue of a launch failure. While the failed attempt's process is not known to have ended, the card says so
 * whatever the reason was; the record keeps the original reason for the report.
 */
export function launchIssueOf(failure) {
  return { code: catalogueCodeFor('launch', failure.originalDrained ? failure.reason : 'originalUnresolved'), failure };
}

/** The issue of a product library state, or undefined while it is loading or ready. */
export function libraryIssueOf(library) {
  if (library?.status === 'loading' || library?.status === 'ready') return undefined;
  return { code: catalogueCodeFor('library', library?.status) };
}

/** The issue of a failed install job of the managed product. */
export function installIssueOf(job) {
  const reason = job.error ?? 'unavailable';
  const install = {
    reason,
    releaseSequence: job.releaseSequence,
    jobGeneration: job.jobGeneration,
    receivedBytes: job.receivedBytes,
    expectedBytes: job.expectedBytes,
  };
  // Why it failed, where the core knows (the disk refuses writes, ...): the card says so; the report keeps the word.
  if (job.reason !== undefined) install.cause = job.reason;
  return { code: catalogueCodeFor('install', reason), install };
}
