// The overlay update status the settings page shows, read every 10 s for the page's whole life (on the page's beats,
// with the product's reads at rest), and the two offer decisions (defer once, confirm). Not tied to the sign-in: the
// status belongs to the installed product.

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isSameRecord } from '../bridge/records.js';
import { BEAT_MS, beatAtOrAfter, wakeAt } from '../page-ticker.js';
import { checkOverlayUpdateStatus } from './overlay-update-status.js';

const DEFERRABLE = ['ordinaryAvailable'];
const CONFIRMABLE = ['ordinaryAvailable', 'ordinaryDeferred', 'criticalAvailable'];

/** The release sequence a decision would name for `status`, or undefined when the decision does not apply. */
export function releaseSequenceFor(status, decision) {
  const statuses = decision === 'defer' ? DEFERRABLE : decision === 'confirm' ? CONFIRMABLE : [];
  return statuses.includes(status?.status) ? status.releaseSequence : undefined;
}

/**
 * `onConfirmed` is told once a confirmation was answered: the job it starts changes the product, which those who
 * show it read again.
 */
export function createOverlayUpdateStore(call = invokeCommand, { onConfirmed = () => {} } = {}) {
  let value = { status: 'unavailable' };
  const store = writable(value);
  let statusRead = null;
  let deciding = false;

  async function take(command, args) {
    let next;
    try {
      next = checkOverlayUpdateStatus(await call(command, args));
    } catch {
      next = { status: 'unavailable' };
    }
    // The status seldom changes between two reads: what shows it is left alone then.
    if (isSameRecord(next, value)) return;
    value = next;
    store.set(value);
  }

  async function initialize() {
    if (deciding || statusRead) return;
    const running = take('updater_status').finally(() => {
      statusRead = null;
    });
    statusRead = running;
    await running;
  }

  function watch() {
    let cancel = () => {};
    const next = () => {
      cancel = wakeAt(beatAtOrAfter(Date.now() + BEAT_MS / 2), () => {
        next();
        initialize();
      });
    };
    next();
    initialize();
    return () => cancel();
  }

  /** Whether the decision was sent. */
  async function decide(decision, command) {
    if (deciding) return false;
    const sequence = releaseSequenceFor(value, decision);
    if (sequence === undefined) return false;
    deciding = true;
    try {
      if (statusRead) await statusRead;
      // The status may have moved on while the read finished: never decide on a release the user did not see.
      if (releaseSequenceFor(value, decision) !== sequence) return false;
      await take(command, { expectedReleaseSequence: sequence });
      return true;
    } finally {
      deciding = false;
    }
  }

  return {
    subscribe: store.subscribe,
    initialize,
    watch,
    defer: () => decide('defer', 'updater_defer'),
    confirm: async () => {
      if (await decide('confirm', 'updater_confirm')) onConfirmed();
    },
  };
}
