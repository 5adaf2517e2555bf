// The root's side of the overlay status: the accepted status record, the status channel, and the two lifecycle
// calls the root makes itself (stop the overlay for an update, switch start with the system). Pushed records and
// the results of both calls pass through one gate, so whichever record carries the higher revision wins.

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { DEFAULT_STATUS_RECORD, createStatusRecordGate, subscribeStatus } from './status-record.js';

const INITIAL = Object.freeze({
  record: DEFAULT_STATUS_RECORD,
  received: false,
  busy: false,
  stopping: false,
  stopFailed: false,
  autostartFailed: false,
});

/**
 * `synchronize` re-reads the sign-in after every accepted record that is not mid-start or mid-stop, so a
 * session the core ended reaches the page without a poll; `resume` wakes the launcher's self-update watch.
 */
export function createRuntimeController({ call = invokeCommand, synchronize = () => {}, resume = () => {}, timers = globalThis } = {}) {
  const gate = createStatusRecordGate();
  const state = writable(INITIAL);
  let current = INITIAL;
  let running = false;
  let subscription = null;

  const publish = (patch) => {
    current = { ...current, ...patch };
    state.set(current);
  };

  function handleRecord(value) {
    const record = gate.offer(value);
    if (!record) return;
    publish({ record, received: true });
    resume();
    if (record.overlayStatus !== 'starting' && record.overlayStatus !== 'stopping') synchronize();
  }

  function resetRecord() {
    gate.reset();
    publish({ record: DEFAULT_STATUS_RECORD, received: false });
  }

  function start() {
    if (running) return;
    running = true;
    subscription = subscribeStatus({
      call,
      timers,
      // The channel's callback outlives the root; its messages are ignored once the root is gone.
      onRecord: (message) => {
        if (running) handleRecord(message);
      },
      onFailure: () => {
        if (running) resetRecord();
      },
    });
  }

  function stop() {
    running = false;
    subscription?.stop();
    subscription = null;
  }

  async function stopOverlayForUpdate() {
    const status = current.record.overlayStatus;
    if (current.busy || (status !== 'starting' && status !== 'running')) return;
    publish({ busy: true, stopping: true, stopFailed: false });
    try {
      handleRecord(await call('lifecycle_stop_overlay'));
    } catch {
      publish({ stopFailed: true });
    } finally {
      publish({ busy: false, stopping: false });
      resume();
    }
  }

  async function setAutostart(enabled) {
    if (current.busy) return;
    publish({ busy: true, autostartFailed: false });
    try {
      handleRecord(await call('lifecycle_set_autostart', { enabled: enabled === true }));
    } catch {
      publish({ autostartFailed: true });
    } finally {
      publish({ busy: false });
    }
  }

  return { subscribe: state.subscribe, start, stop, handleRecord, stopOverlayForUpdate, setAutostart };
}
