// The page's copy of the managed product: its last checked read, the update check, and the user's actions on it.
// Runs on the page's one thread; commands interleave only at awaits. A generation number, advanced by every read,
// every action and `invalidate`, together with the session epoch decides whether a late result may still land.

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isSameRecord } from '../bridge/records.js';
import { checkManagedProductRecord, isTerminalJobState, MANAGED_PRODUCT_KEY, offeredReleaseOf } from './managed-product.js';
import { readRefusal } from './recovery.js';

const CHECK_REREADS_MAX = 30;
const CHECK_REREAD_DELAY_MS = 1000;
// A read that ends sooner shows only its outcome, and nothing when the product is as it was: the product is read
// every 10 s at rest, and each publication re-derives every view of it for a state no one could see.
const READING_SHOWN_AFTER_MS = 100;
const READ_ARGS = Object.freeze({ request: { productKey: MANAGED_PRODUCT_KEY } });
const LAUNCHABLE_UPDATE_STATUSES = ['current', 'ordinaryDeferred'];

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * The job of `read` that installs the first build, as {releaseSequence, jobGeneration}: a job first seen while
 * nothing was installed (`known` is what an earlier read found). Its build is named installed once published,
 * while its health check still runs, so the earlier read's finding is kept for as long as the same job runs.
 */
function firstInstallOf(read, known) {
  const job = read?.detail.job;
  if (!job || isTerminalJobState(job.state)) return undefined;
  if (known?.releaseSequence === job.releaseSequence && known.jobGeneration === job.jobGeneration) return known;
  return read.detail.installedVersion === null ? { releaseSequence: job.releaseSequence, jobGeneration: job.jobGeneration } : undefined;
}

export function createManagedProductStore(call = invokeCommand) {
  let context = { epoch: 0, available: false };
  let value = { epoch: 0, busy: false };
  let published = value;
  const store = writable(value);
  let generation = 0;
  let plainRead = null;
  let checkRead = null;
  let commandMark = null;

  const publish = (next) => {
    value = next;
    published = next;
    store.set(value);
  };

  /** The value becomes `next` for the store's own decisions; its subscribers hear of it only when it differs from
   *  what they last heard. */
  const publishChanged = (next) => {
    value = next;
    const keys = Object.keys(next);
    const same = keys.length === Object.keys(published).length && keys.every((key) => Object.hasOwn(published, key) && published[key] === next[key]);
    if (!same) publish(next);
  };

  async function readRecord() {
    try {
      return checkManagedProductRecord(await call('managed_product_read', structuredClone(READ_ARGS)));
    } catch {
      return undefined;
    }
  }

  async function runRead(withCheck) {
    if (!context.available || value.busy || value.reading) return;
    const epoch = context.epoch;
    const mine = ++generation;
    const current = () => mine === generation && epoch === context.epoch && context.available;
    const reading = { ...value, reading: true, busy: !withCheck };
    value = reading;
    const shown = setTimeout(() => {
      if (value === reading) publish(reading);
    }, READING_SHOWN_AFTER_MS);
    try {
      if (withCheck) {
        // A refused check (asked for too soon after the previous one, or timed out) still leaves the product
        // readable: the read goes on, so the action that asked for the check is not silently lost.
        await call('updater_check').catch(() => undefined);
        if (!current()) return;
      }
      let record = await readRecord();
      for (let reread = 0; withCheck && record?.detail.update?.status === 'checking' && reread < CHECK_REREADS_MAX; reread += 1) {
        await delay(CHECK_REREAD_DELAY_MS);
        if (!current()) return;
        record = await readRecord();
      }
      if (!current()) return;
      const next = { epoch, busy: false, readFailed: !record };
      // The same record as before is kept as it was, so that what was derived from it stands.
      if (record) next.read = isSameRecord(record, published.read) ? published.read : record;
      // What the core answered to the user's last action stays until the next one, or until the installed build
      // it was about is no longer the one installed.
      if (value.refusal && (!record || record.detail.installedVersion === value.read?.detail.installedVersion)) next.refusal = value.refusal;
      const installing = firstInstallOf(record ?? value.read, value.firstInstall);
      if (installing) next.firstInstall = installing;
      publishChanged(next);
    } finally {
      clearTimeout(shown);
    }
  }

  function refresh() {
    if (plainRead) return plainRead;
    const running = runRead(false).finally(() => {
      if (plainRead === running) plainRead = null;
    });
    plainRead = running;
    return running;
  }

  function checkForUpdates() {
    if (checkRead) return checkRead;
    const running = (async () => {
      const epoch = context.epoch;
      const seen = generation;
      if (plainRead) await plainRead;
      if (epoch !== context.epoch || seen !== generation || !context.available) return;
      await runRead(true);
    })().finally(() => {
      if (checkRead === running) checkRead = null;
    });
    checkRead = running;
    return running;
  }

  /**
   * The check after a build gone from under Launcher (its folder removed while it ran): the read that found it gone
   * was answered before the core had opened the folder again, and offers nothing. Until the next read ends, which
   * version is on offer is not known (`offerAwaited`): the page says that it checks, not that none is offered.
   */
  function checkOfferAgain() {
    publish({ ...value, offerAwaited: true });
    return checkForUpdates();
  }

  /**
   * Runs the core command `name` for the user's action `action`. Answers false when it was not sent, "refused" when
   * the core refused it, else true; a refusal is kept as `refusal` ({action, error, reason?, entries?, more?}) beside
   * the read, which is read again after.
   */
  async function runAction(action, name, args) {
    const stop = name === 'lifecycle_stop_overlay';
    if (!context.available || value.busy || !value.read || (value.reading && !stop)) return false;
    const epoch = context.epoch;
    const mine = ++generation;
    // The interrupted read's result is dropped by the generation; forget it so the read after the action is new.
    plainRead = null;
    checkRead = null;
    const { reading: _reading, refusal: _refusal, ...rest } = value;
    publish({ ...rest, busy: true, pendingLaunch: name === 'lifecycle_launch_overlay', pendingStop: stop });
    let refusal;
    try {
      await call(name, args);
    } catch (error) {
      refusal = { action, ...readRefusal(error) };
    }
    if (mine !== generation || epoch !== context.epoch || !context.available) return true;
    if (refusal) {
      // Nothing started: the read stands as it was, with what the core said about the action.
      const { pendingLaunch: _launch, pendingStop: _stop, ...before } = value;
      publish({ ...before, busy: false, refusal });
    } else {
      publish({ ...value, busy: false });
    }
    await refresh();
    return refusal ? 'refused' : true;
  }

  /** Notes that the user's action found nothing to do: it is answered all the same. */
  function refuseUnsent(action, error) {
    publish({ ...value, refusal: { action, error } });
  }

  /** The core command that carries out the user's action `kind` on `read`, or undefined when there is none now. */
  function commandFor(kind, read) {
    const { detail, runtime } = read;
    if (kind === 'stop') return runtime.overlayStatus === 'running' ? ['lifecycle_stop_overlay', {}] : undefined;
    if (!detail.available || detail.originalUnknown) return undefined;
    const offered = offeredReleaseOf(read);
    const failure = runtime.lastLaunchFailure;
    if ((kind === 'install' || kind === 'update') && detail.canPrepare && offered) {
      return ['updater_confirm', { expectedReleaseSequence: offered.releaseSequence }];
    }
    if (kind === 'reinstall' && detail.installedVersion !== null) {
      // The installed build written again from its own release, checked before and after.
      return ['product_recovery', { request: { productKey: MANAGED_PRODUCT_KEY, operation: { action: 'repair' } } }];
    }
    if (kind === 'retry' && detail.canResume && detail.job) {
      const { productKey, releaseSequence, jobGeneration } = detail.job;
      return ['managed_product_resume', { request: { productKey, releaseSequence, jobGeneration } }];
    }
    const launchable =
      detail.installedVersion !== null &&
      runtime.canRequestLaunch &&
      LAUNCHABLE_UPDATE_STATUSES.includes(detail.update?.status) &&
      !(failure && !failure.originalDrained);
    if ((kind === 'launch' || kind === 'retry') && launchable) return ['lifecycle_launch_overlay', {}];
    return undefined;
  }

  /**
   * A press that meets a read of the product in flight (the one of every few seconds, which shows only once it takes
   * a moment, or an update check) is carried out once the read ends, never dropped. A stop does not wait for an update
   * check (`withCheck` false): it interrupts it. False when the sign-in changed meanwhile.
   */
  async function readsEnded(epoch, withCheck) {
    const inFlight = () => plainRead ?? (withCheck ? checkRead : null);
    for (let running = inFlight(); running; running = inFlight()) {
      await running;
      if (epoch !== context.epoch || !context.available) return false;
    }
    return true;
  }

  async function command(kind) {
    if (commandMark) return;
    const epoch = context.epoch;
    const mark = {};
    commandMark = mark;
    if (value.refusal) {
      const { refusal: _refusal, ...rest } = value;
      publish(rest);
    }
    try {
      if (!(await readsEnded(epoch, kind !== 'stop'))) return;
      if (value.busy) return;
      if (kind === 'launch' || kind === 'install' || kind === 'update') {
        await checkForUpdates();
        if (epoch !== context.epoch || !context.available) return;
      }
      const read = value.read;
      if (!read || value.busy) return;
      const chosen = commandFor(kind, read);
      // A stop of an overlay that no longer runs has nothing to say; every other action that finds nothing to
      // do now says so, so that no press goes unanswered.
      if (!chosen) {
        if (kind !== 'stop') refuseUnsent(kind, kind === 'install' || kind === 'update' ? 'notOffered' : 'failed');
        return;
      }
      const outcome = await runAction(kind, ...chosen);
      // A reinstall refused because the build is gone (its folder removed while Launcher ran, found by the read
      // after the refusal) goes on to what the press asked for: the files written again, here by installing the
      // version on offer, rather than a second press.
      const after = value.read;
      if (kind === 'reinstall' && outcome === 'refused' && !value.busy && epoch === context.epoch && after?.detail.installedVersion === null) {
        const install = commandFor('install', after);
        if (install) await runAction('install', ...install);
      }
    } finally {
      if (commandMark === mark && epoch === context.epoch) commandMark = null;
    }
  }

  async function cancel(identity) {
    if (!(await readsEnded(context.epoch, true))) return;
    const read = value.read;
    const job = read?.detail.job;
    if (!read?.detail.canCancel || !job) return;
    if (identity?.productKey !== job.productKey || identity.releaseSequence !== job.releaseSequence || identity.generation !== job.jobGeneration) return;
    await runAction('cancel', 'managed_product_cancel', {
      request: { productKey: job.productKey, releaseSequence: job.releaseSequence, jobGeneration: job.jobGeneration },
    });
  }

  function invalidate() {
    generation += 1;
    plainRead = null;
    checkRead = null;
    commandMark = null;
    publish({ epoch: context.epoch, busy: false });
  }

  function setContext(next) {
    if (next.epoch === context.epoch && next.available === context.available) return;
    context = { epoch: next.epoch, available: next.available };
    invalidate();
  }

  return { subscribe: store.subscribe, invalidate, setContext, refresh, checkForUpdates, checkOfferAgain, command, cancel };
}
