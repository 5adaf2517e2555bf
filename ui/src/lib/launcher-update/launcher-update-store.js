// The launcher's own update, as the core carries it out: one store for the page's whole life that polls the
// status, checks every record, sends the user's check, download and install, and once an update is under way
// carries it on by itself (download, then install as soon as the overlay lets the launcher replace itself).

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isBoolean, isEnumText, isExactRecordWithOptional, isSameRecord } from '../bridge/records.js';

const STATUSES = ['disabled', 'checking', 'upToDate', 'available', 'downloading', 'ready', 'installing', 'error'];
const BLOCKING_STATUSES = ['available', 'downloading', 'ready', 'installing'];
const ACTIVE_STATUSES = ['checking', 'downloading', 'ready', 'installing'];
const CHECKABLE_STATUSES = ['upToDate', 'error', 'available', 'ready'];
const VERSION_PATTERN = /^[0-9A-Za-z][0-9A-Za-z.+-]{0,63}$/;
const ACTIVE_POLL_MS = 1000;
const IDLE_POLL_MS = 60000;
const PHASE_OF_ACTION = { check: 'checking', download: 'downloading', install: 'installing' };

const errorRecord = () => ({ status: 'error' });

/** The record itself when every field keeps its rule, else a bare error: no part of a bad record is shown. */
export function checkLauncherUpdateRecord(value) {
  if (!isExactRecordWithOptional(value, ['status'], ['version', 'progress', 'required', 'automatic'])) return errorRecord();
  if (!isEnumText(value.status, STATUSES)) return errorRecord();
  if (Object.hasOwn(value, 'version') && !(typeof value.version === 'string' && VERSION_PATTERN.test(value.version))) return errorRecord();
  if (Object.hasOwn(value, 'progress')) {
    const { progress } = value;
    if (typeof progress !== 'number' || !Number.isFinite(progress) || progress < 0 || progress > 100) return errorRecord();
  }
  for (const flag of ['required', 'automatic']) {
    if (Object.hasOwn(value, flag) && !isBoolean(value[flag])) return errorRecord();
  }
  return { ...value };
}

/** The update needs the whole window: it is required, or one is offered, downloading, ready or installing. */
export function isLauncherUpdateBlocking(record) {
  return record?.required === true || BLOCKING_STATUSES.includes(record?.status);
}

/** Whether the store polls fast: something is being checked, fetched or installed. */
export function isLauncherUpdateActive(record) {
  return ACTIVE_STATUSES.includes(record?.status);
}

function withoutContinuing(record) {
  const { continuing: _continuing, ...rest } = record;
  return rest;
}

/**
 * `call` is the command function; `installAllowed` answers whether the launcher may replace itself right now
 * (the root answers false while the overlay starts, runs or stops, or a lifecycle call of its own runs).
 */
export function createLauncherUpdateStore(call = invokeCommand, installAllowed = () => true) {
  let record = { status: 'checking', required: true, automatic: true };
  const store = writable(record);
  let reading = null;
  let busy = false;
  let watching = false;
  let closed = false;
  let continuing = false;
  let automaticStarted = false;
  let rememberedVersion;
  let heldError = null;
  let timer = null;

  function publish(next) {
    if (closed || heldError) return;
    let shown = next;
    if (shown.version !== undefined && (BLOCKING_STATUSES.includes(shown.status) || shown.required === true)) {
      rememberedVersion = shown.version;
    }
    if (shown.status === 'error') {
      continuing = false;
      let required;
      if (rememberedVersion !== undefined) required = true;
      else if (isBoolean(shown.required)) required = shown.required;
      else required = record.required ?? false;
      shown = { status: 'error', required, automatic: false };
      if (rememberedVersion !== undefined) shown.version = rememberedVersion;
      // A failed required update stays on screen until the user checks again, whatever later polls say.
      if (required) heldError = shown;
    } else if (shown.status === 'upToDate' || shown.status === 'disabled') {
      rememberedVersion = undefined;
      continuing = false;
    } else if (shown.automatic === true && BLOCKING_STATUSES.includes(shown.status) && !automaticStarted) {
      automaticStarted = true;
      continuing = true;
    }
    const shownRecord = continuing ? { ...shown, continuing: true } : { ...shown };
    // Read every minute at rest, the status is mostly what it was: what shows it is left alone then.
    if (isSameRecord(shownRecord, record)) return;
    record = shownRecord;
    store.set(record);
  }

  function read(command, args) {
    const running = (async () => {
      let next;
      try {
        next = checkLauncherUpdateRecord(await call(command, args));
      } catch {
        next = errorRecord();
      }
      publish(next);
    })().finally(() => {
      if (reading === running) reading = null;
    });
    reading = running;
    return running;
  }

  function stopTimer() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function schedule() {
    if (!watching || closed || busy) return;
    stopTimer();
    timer = setTimeout(refresh, isLauncherUpdateActive(record) ? ACTIVE_POLL_MS : IDLE_POLL_MS);
  }

  async function refresh() {
    if (closed || busy || reading) return;
    await read('launcher_update_status', {});
    carryOn();
    schedule();
  }

  function allowed(action) {
    switch (action) {
      case 'download':
        return record.status === 'available';
      case 'install':
        return record.status === 'ready' && installAllowed() === true;
      case 'check':
        return CHECKABLE_STATUSES.includes(record.status);
      default:
        return false;
    }
  }

  async function act(action, byUser) {
    if (closed || busy || !allowed(action)) return;
    const before = record;
    busy = true;
    stopTimer();
    let completed = false;
    try {
      if (reading) await reading;
      if (closed || !allowed(action)) return;
      // Decided on an older record: the user never saw what the action would now apply to.
      if (action !== 'check' && (record.status !== before.status || record.version !== before.version)) return;
      if (byUser) {
        continuing = action === 'download' || action === 'install' || (before.status === 'error' && before.required === true);
        if (action === 'check') heldError = null;
      }
      publish({ ...withoutContinuing(record), automatic: false, status: PHASE_OF_ACTION[action] });
      await read('launcher_update_action', { action });
      // The core took the request but nothing moved: that is a failure, not a quiet success.
      if ((action === 'download' && record.status === 'available') || (action === 'install' && record.status === 'ready')) {
        publish(errorRecord());
      }
      completed = true;
    } finally {
      busy = false;
      if (completed) carryOn();
      schedule();
    }
  }

  function carryOn() {
    if (closed || busy || reading || !continuing || heldError) return;
    if (record.status === 'available') act('download', false);
    else if (record.status === 'ready' && installAllowed() === true) act('install', false);
  }

  function watch() {
    if (!closed) {
      watching = true;
      refresh();
    }
    return () => {
      closed = true;
      watching = false;
      stopTimer();
    };
  }

  return {
    subscribe: store.subscribe,
    refresh,
    resume: carryOn,
    action: (action) => act(action, true),
    watch,
  };
}
