// The error catalogue of the interface: every code a card or a report may carry, with its texts in Russian and
// English. The entries come from the one data file the core builds in too (see tools/error-catalogue.mjs), so
// both always hold the same entries in the same order.

import catalogue from 'virtual:zel-error-catalogue';

/** The code of a report the user wrote in their own words; no catalogue entry has it. */
export const MANUAL_REPORT_CODE = 'ZEL-REPORT-001';
const FALLBACK_CODE = 'ZEL-STATE-001';

function deepFreeze(value) {
  if (value !== null && typeof value === 'object') {
    Object.values(value).forEach(deepFreeze);
    Object.freeze(value);
  }
  return value;
}

/** The entries in catalogue order: {code, category, reason, ru, en}, each language {title, explanation, steps}. */
export const ERROR_CATALOGUE = deepFreeze(catalogue.errors);

/**
 * The code shown for a failure of this category and reason: the first entry of that pair. A settings backup
 * failure of an install shows as a storage failure; a pair that no entry has shows ZEL-STATE-001.
 */
export function errorCodeFor(category, reason) {
  const wanted = category === 'install' && reason === 'settingsBackup' ? 'storage' : reason;
  const entry = ERROR_CATALOGUE.find((e) => e.category === category && e.reason === wanted);
  return entry ? entry.code : FALLBACK_CODE;
}

/** The entry with this code, or that of ZEL-STATE-001 for a code that no entry has (the manual report's too). */
export function errorEntryFor(code) {
  return ERROR_CATALOGUE.find((e) => e.code === code) ?? ERROR_CATALOGUE.find((e) => e.code === FALLBACK_CODE);
}
