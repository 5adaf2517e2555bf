// The overlay status record (`LifecycleSnapshot`) as the page accepts it, the revision rule that decides which
// record wins when pushed records and command results interleave, and the status channel's subscription.

import { CommandChannel, invokeCommand } from '../bridge/commands.js';
import { isBoolean, isEnumText, isExactRecordWithOptional, isSafeCount } from '../bridge/records.js';
import { isLaunchFailure } from './launch-failure.js';

export const DEFAULT_STATUS_RECORD = Object.freeze({
  revision: 0,
  dotaStatus: 'unavailable',
  overlayStatus: 'unavailable',
  autostartEnabled: false,
  autostartAvailable: false,
  canRequestLaunch: false,
});

const REQUIRED = ['revision', 'dotaStatus', 'overlayStatus', 'autostartEnabled', 'autostartAvailable', 'canRequestLaunch'];

export function isStatusRecord(value) {
  if (!isExactRecordWithOptional(value, REQUIRED, ['lastLaunchFailure'])) return false;
  if (!isSafeCount(value.revision)) return false;
  if (!isEnumText(value.dotaStatus, ['notRunning', 'running', 'unavailable'])) return false;
  if (!isEnumText(value.overlayStatus, ['stopped', 'starting', 'running', 'stopping', 'unavailable'])) return false;
  if (![value.autostartEnabled, value.autostartAvailable, value.canRequestLaunch].every(isBoolean)) return false;
  const failure = value.lastLaunchFailure;
  const hasFailure = Object.hasOwn(value, 'lastLaunchFailure');
  if (hasFailure && (!isLaunchFailure(failure) || value.overlayStatus !== 'unavailable')) return false;
  if (value.canRequestLaunch) {
    const overlayIdle = value.overlayStatus === 'stopped' || value.overlayStatus === 'unavailable';
    if (value.dotaStatus !== 'running' || !overlayIdle || (hasFailure && !failure.originalDrained)) return false;
  }
  return true;
}

/**
 * Holds the last accepted record. `offer` takes a pushed message or a command result and answers the accepted
 * copy, or null when the value fails its check or is not newer: the first record is taken whatever its
 * revision, every later one only with a higher revision.
 */
export function createStatusRecordGate() {
  let received = false;
  let record = DEFAULT_STATUS_RECORD;
  return {
    get received() {
      return received;
    },
    get record() {
      return record;
    },
    offer(value) {
      if (!isStatusRecord(value)) return null;
      if (received && value.revision <= record.revision) return null;
      received = true;
      record = structuredClone(value);
      return record;
    },
    /** Back to the default record after the channel was lost; the next record is taken as a first one. */
    reset() {
      received = false;
      record = DEFAULT_STATUS_RECORD;
    },
  };
}

export const SUBSCRIBE_FIRST_RETRY_MS = 1000;
export const SUBSCRIBE_MAX_RETRY_MS = 30_000;

/**
 * Opens the status channel and subscribes it. A refused subscription is tried again after 1 s, then after twice
 * the previous wait up to 30 s, until one stands: without it the page would never learn the overlay's state.
 * `onFailure` runs after each refusal. Returns a function that stops the retries.
 */
export function subscribeStatus({ onRecord, onFailure, call = invokeCommand, timers = globalThis }) {
  let channel;
  try {
    channel = new CommandChannel((message) => onRecord(message));
  } catch {
    onFailure?.();
    return { channel: null, stop() {} };
  }
  let stopped = false;
  let timer = null;
  let delay = SUBSCRIBE_FIRST_RETRY_MS;

  const attempt = async () => {
    timer = null;
    try {
      await call('lifecycle_subscribe', { onStatus: channel });
    } catch {
      if (stopped) return;
      onFailure?.();
      timer = timers.setTimeout(attempt, delay);
      delay = Math.min(delay * 2, SUBSCRIBE_MAX_RETRY_MS);
    }
  };
  attempt();
  return {
    channel,
    stop() {
      stopped = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
  };
}
