// Whether the root lets the product start or the launcher install itself. Both are plain answers from state the
// root already holds, so the root's template and the self-update store's install test read the same rule.

const BLOCKING_UPDATE_STATUSES = ['checking', 'criticalAvailable', 'startupUnavailable', 'restartRequired', 'rollbackPending'];
const ACTIVE_OVERLAY_STATUSES = ['starting', 'running', 'stopping'];

/**
 * Launches are blocked while the launcher's own update blocks them, or while the overlay update status says a
 * check runs, a critical update or a restart waits, a rollback is pending or the product could not start.
 */
export function isLauncherBlocked(selfUpdateBlocking, overlayUpdateStatus) {
  return Boolean(selfUpdateBlocking) || BLOCKING_UPDATE_STATUSES.includes(overlayUpdateStatus?.status);
}

/**
 * The launcher may not replace itself until an overlay status has arrived, while a lifecycle call runs, or while
 * the overlay starts, runs or stops.
 */
export function isLauncherInstallBlocked({ received, lifecycleBusy, overlayStatus }) {
  return !received || Boolean(lifecycleBusy) || ACTIVE_OVERLAY_STATUSES.includes(overlayStatus);
}
