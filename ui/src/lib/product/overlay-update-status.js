// The strict check of the overlay update status the core answers. A module of its own, so that the page's first
// script, whose root view reads the status, carries it without the rest of the product's records (and the error
// catalogue they reach).

import { isEnumText, isExactRecord, isSafeCount } from '../bridge/records.js';

const BARE_STATUSES = ['disabled', 'checking', 'current', 'temporarilyUnavailable', 'startupUnavailable'];
const OFFER_STATUSES = ['ordinaryAvailable', 'criticalAvailable', 'rollbackPending'];
const UNAVAILABLE_STATUS = Object.freeze({ status: 'unavailable' });

function isReleaseFields(value) {
  return typeof value.version === 'string' && value.version !== '' && isSafeCount(value.releaseSequence);
}

/** The overlay update status of a value, or {status: "unavailable"} for anything that is not exactly one. */
export function checkOverlayUpdateStatus(value) {
  const status = value?.status;
  if (typeof status !== 'string') return { ...UNAVAILABLE_STATUS };
  let valid = false;
  if (BARE_STATUSES.includes(status)) valid = isExactRecord(value, ['status']);
  else if (OFFER_STATUSES.includes(status)) valid = isExactRecord(value, ['status', 'version', 'releaseSequence']) && isReleaseFields(value);
  else if (status === 'ordinaryDeferred')
    valid =
      isExactRecord(value, ['status', 'version', 'releaseSequence', 'deferredUntilSeconds']) &&
      isReleaseFields(value) &&
      isSafeCount(value.deferredUntilSeconds);
  else if (status === 'restartRequired')
    valid =
      isExactRecord(value, ['status', 'version', 'releaseSequence', 'priority']) &&
      isReleaseFields(value) &&
      isEnumText(value.priority, ['ordinary', 'critical']);
  return valid ? { ...value } : { ...UNAVAILABLE_STATUS };
}
