// What the update dialog needs to know about the overlay, derived from the root's lifecycle state, so the root
// and the self-update store's install test read the same rule.

import { isLauncherInstallBlocked } from '../product/launch-blocking.js';

const STOPPABLE = ['starting', 'running'];

/**
 * `received`: an overlay status record has been accepted; `lifecycleBusy`: one of the root's lifecycle calls
 * runs; `overlayStatus`: of the last accepted record; `stopping`: the root's stop for the update runs.
 */
export function updateDialogInputs({ received, lifecycleBusy, overlayStatus, stopping }) {
  return {
    installBlocked: isLauncherInstallBlocked({ received, lifecycleBusy, overlayStatus }),
    canStopOverlay: !lifecycleBusy && STOPPABLE.includes(overlayStatus),
    stoppingOverlay: Boolean(stopping) || overlayStatus === 'stopping',
  };
}

/** The same, read from a runtime controller's state (lib/lifecycle/runtime.js). */
export function dialogInputsOf(runtime) {
  return updateDialogInputs({
    received: runtime.received,
    lifecycleBusy: runtime.busy,
    overlayStatus: runtime.record.overlayStatus,
    stopping: runtime.stopping,
  });
}
