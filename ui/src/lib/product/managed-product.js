// The managed product as the page understands it: the strict check of what `managed_product_read` answers, the
// overlay update status, and `deriveProductView`, the one record from which every screen decides what to show
// and which action is possible. Everything here is pure; the stores call it.

import { isBoolean, isEnumText, isExactRecord, isExactRecordWithOptional, isSafeCount, isTokenText } from '../bridge/records.js';
import { installIssueOf, isLaunchFailure, launchIssueOf } from '../support/issues.js';
import { checkOverlayUpdateStatus } from './overlay-update-status.js';

export { checkOverlayUpdateStatus };

export const MANAGED_PRODUCT_KEY = 'corvane-overlay';

const JOB_STATES = ['checking', 'downloading', 'verifying', 'staging', 'awaitingExit', 'publishing', 'checkingHealth', 'installed', 'cancelled', 'failed'];
const TERMINAL_JOB_STATES = ['installed', 'cancelled', 'failed'];
// Every error word the install job can publish: a record carrying one the core really sends must not be lost,
// even when the catalogue has no card of its own for it.
const JOB_ERRORS = [
  'disabled',
  'denied',
  'stale',
  'conflict',
  'verification',
  'storage',
  'settingsBackup',
  'recoveryFailed',
  'repairRequired',
  'unavailable',
  'rateLimited',
  'transport',
  'serviceUnavailable',
  'invalidResponse',
];
const DOTA_STATUSES = ['running', 'notRunning', 'unavailable'];
const OVERLAY_STATUSES = ['stopped', 'starting', 'running', 'stopping', 'unavailable'];
const DISPLAY_VISIBILITIES = ['waitingForGame', 'gameInBackground', 'ready', 'hidden'];
const NOTES_LINES_MAX = 8;
const NOTES_LINE_CODE_POINTS_MAX = 300;

const RELEASE_STATUSES = ['ordinaryAvailable', 'ordinaryDeferred', 'criticalAvailable', 'restartRequired', 'rollbackPending'];

function isNotesLine(line) {
  return (
    typeof line === 'string' &&
    line !== '' &&
    [...line].length <= NOTES_LINE_CODE_POINTS_MAX &&
    !/^\p{White_Space}|\p{White_Space}$/u.test(line) &&
    !/\p{Cc}/u.test(line)
  );
}

function isNotesList(value) {
  return Array.isArray(value) && value.length >= 1 && value.length <= NOTES_LINES_MAX && value.every(isNotesLine);
}

export function checkReleaseNotesView(value) {
  return isExactRecord(value, ['version', 'ru', 'en']) && isTokenText(value.version) && isNotesList(value.ru) && isNotesList(value.en);
}

function isJob(job) {
  if (!isExactRecordWithOptional(job, ['productKey', 'releaseSequence', 'jobGeneration', 'state', 'receivedBytes', 'expectedBytes'], ['error', 'reason'])) {
    return false;
  }
  // What is known of an error's cause comes only with the error; a word the page does not know yet is kept and
  // shown as the error's own text.
  if (Object.hasOwn(job, 'reason') && !(Object.hasOwn(job, 'error') && isTokenText(job.reason))) return false;
  return (
    job.productKey === MANAGED_PRODUCT_KEY &&
    isSafeCount(job.releaseSequence, 1) &&
    isSafeCount(job.jobGeneration, 1) &&
    isEnumText(job.state, JOB_STATES) &&
    isSafeCount(job.receivedBytes) &&
    (job.expectedBytes === null || (isSafeCount(job.expectedBytes, 1) && job.expectedBytes >= job.receivedBytes)) &&
    (!Object.hasOwn(job, 'error') || isEnumText(job.error, JOB_ERRORS))
  );
}

function isDetail(detail) {
  const flags = ['available', 'canPrepare', 'canCancel', 'canResume', 'cancelRequested', 'originalUnknown'];
  const required = ['available', 'installedVersion', 'update', 'job', 'canPrepare', 'canCancel', 'canResume', 'cancelRequested', 'originalUnknown'];
  const optional = ['availableVersion', 'availableReleaseNotes', 'installedReleaseNotes', 'repairRequired'];
  if (!isExactRecordWithOptional(detail, required, optional)) return false;
  if (!flags.every((flag) => isBoolean(detail[flag]))) return false;
  if (detail.installedVersion !== null && !isTokenText(detail.installedVersion)) return false;
  if (Object.hasOwn(detail, 'availableVersion') && !isTokenText(detail.availableVersion)) return false;
  // Written only as true: the installed build failed its verification or the install's records disagree.
  if (Object.hasOwn(detail, 'repairRequired') && detail.repairRequired !== true) return false;
  for (const key of ['availableReleaseNotes', 'installedReleaseNotes']) {
    if (Object.hasOwn(detail, key) && !checkReleaseNotesView(detail[key])) return false;
  }
  if (detail.update !== null && checkOverlayUpdateStatus(detail.update).status === 'unavailable') return false;
  if ((!detail.available || detail.originalUnknown) && (detail.canPrepare || detail.canCancel || detail.canResume)) return false;
  const { job } = detail;
  if (job === null) return !detail.canCancel && !detail.canResume && !detail.cancelRequested;
  if (!isJob(job)) return false;
  const terminal = TERMINAL_JOB_STATES.includes(job.state);
  if ((detail.canCancel || detail.cancelRequested) && terminal) return false;
  return !detail.canResume || job.state === 'cancelled' || job.state === 'failed';
}

function isRuntime(runtime) {
  const required = ['revision', 'dotaStatus', 'overlayStatus', 'autostartEnabled', 'autostartAvailable', 'canRequestLaunch'];
  if (!isExactRecordWithOptional(runtime, required, ['lastLaunchFailure'])) return false;
  if (!isSafeCount(runtime.revision) || !isEnumText(runtime.dotaStatus, DOTA_STATUSES) || !isEnumText(runtime.overlayStatus, OVERLAY_STATUSES)) {
    return false;
  }
  if (![runtime.autostartEnabled, runtime.autostartAvailable, runtime.canRequestLaunch].every(isBoolean)) return false;
  if (!Object.hasOwn(runtime, 'lastLaunchFailure')) return true;
  const failure = runtime.lastLaunchFailure;
  return isLaunchFailure(failure) && runtime.overlayStatus === 'unavailable' && (failure.originalDrained || !runtime.canRequestLaunch);
}

function displayOf(value) {
  if (!isExactRecord(value, ['visibility', 'receivingGameData'])) return undefined;
  if (!isEnumText(value.visibility, DISPLAY_VISIBILITIES)) return undefined;
  if (value.receivingGameData !== null && !isBoolean(value.receivingGameData)) return undefined;
  return { visibility: value.visibility, receivingGameData: value.receivingGameData };
}

/**
 * The accepted managed product record, or undefined when any rule fails: a record is used whole or not at all.
 * The display state never fails the record; it is dropped unless the overlay runs and it has its exact shape.
 */
export function checkManagedProductRecord(value) {
  if (!isExactRecordWithOptional(value, ['productKey', 'detail', 'runtime'], ['overlayDisplay'])) return undefined;
  if (value.productKey !== MANAGED_PRODUCT_KEY || !isDetail(value.detail) || !isRuntime(value.runtime)) return undefined;
  const record = { productKey: value.productKey, detail: value.detail, runtime: value.runtime };
  const display = value.runtime.overlayStatus === 'running' && Object.hasOwn(value, 'overlayDisplay') ? displayOf(value.overlayDisplay) : undefined;
  if (display) record.overlayDisplay = display;
  return record;
}

/** The update status of a read when it names a release, else undefined. */
export function offeredReleaseOf(read) {
  const update = read?.detail.update;
  return update && RELEASE_STATUSES.includes(update.status) ? update : undefined;
}

export function isTerminalJobState(state) {
  return TERMINAL_JOB_STATES.includes(state);
}

function updateOf(status) {
  if (status?.status === 'criticalAvailable' || (status?.status === 'restartRequired' && status.priority === 'critical')) return 'critical';
  if (status?.status === 'ordinaryAvailable' || status?.status === 'restartRequired') return 'available';
  if (status?.status === 'current' || status?.status === 'ordinaryDeferred') return 'none';
  return 'unknown';
}

function supportIssueOf(detail, runtime, offered) {
  const { job } = detail;
  const failure = runtime.lastLaunchFailure;
  if (failure && !failure.originalDrained) return launchIssueOf(failure);
  if (job && (!offered || job.releaseSequence === offered.releaseSequence) && job.state === 'failed') return installIssueOf(job);
  if (failure) return launchIssueOf(failure);
  if ((runtime.overlayStatus === 'stopping' && !failure) || job?.state === 'checkingHealth') return undefined;
  if (detail.originalUnknown) return { code: 'ZEL-LAUNCH-008' };
  return detail.available ? undefined : { code: 'ZEL-STATE-001' };
}

const RECOVERY_OF_ERROR = { repairRequired: 'repair', verification: 'untrusted', storage: 'storage' };
// Where the installed build itself is in doubt, the way forward is to write it again from its own release.
const REINSTALL_RECOVERIES = ['repair', 'untrusted'];

function recoveryOf(detail, job, offered, failure) {
  const ownJob = job && (!offered || job.releaseSequence === offered.releaseSequence);
  if (ownJob && !isTerminalJobState(job.state)) return undefined;
  // An installed build that failed its verification comes before anything else: every other way
  // on (a launch, an update) starts from it.
  if (detail.repairRequired && detail.installedVersion !== null) return 'repair';
  if (ownJob) {
    if (job.state === 'cancelled') return 'cancelled';
    if (job.state === 'failed') return RECOVERY_OF_ERROR[job.error] ?? 'failed';
    return undefined;
  }
  return failure ? 'launch' : undefined;
}

function recoveryActionsOf(detail, recovery, allowedActions) {
  if (REINSTALL_RECOVERIES.includes(recovery) && detail.installedVersion !== null && detail.available && !detail.originalUnknown) {
    return ['reinstall'];
  }
  if (detail.canResume || (recovery === 'launch' && allowedActions.includes('launch'))) return ['retry'];
  return undefined;
}

/** The `ProductView` of a managed product store value, or undefined while the store holds no read. */
export function deriveProductView(state) {
  const read = state?.read;
  if (!read) return undefined;
  const { detail, runtime } = read;
  const { job } = detail;
  const failure = runtime.lastLaunchFailure;
  const offered = offeredReleaseOf(read);
  const status = detail.update;

  const outcomeUnknown = detail.originalUnknown || (failure !== undefined && !failure.originalDrained);
  const stoppingWithoutFailure = runtime.overlayStatus === 'stopping' && !failure;
  let runtimeView;
  if (stoppingWithoutFailure || state.pendingStop) runtimeView = 'stopping';
  else if (outcomeUnknown || !detail.available) runtimeView = 'unknown';
  else if (state.pendingLaunch) runtimeView = 'starting';
  else if (runtime.overlayStatus === 'unavailable') runtimeView = 'stopped';
  else runtimeView = runtime.overlayStatus;

  // A build gone from under Launcher: what the read says is on offer is the removed folder's, until the check after it.
  const update = state.offerAwaited ? 'unknown' : updateOf(status);
  const allowedActions = [];
  if (runtime.overlayStatus === 'running' && !state.pendingStop) allowedActions.push('stop');
  if (detail.available && !outcomeUnknown) {
    if (detail.canPrepare) allowedActions.push(detail.installedVersion !== null ? 'update' : 'install');
    if (detail.installedVersion !== null && runtime.canRequestLaunch && update === 'none') allowedActions.push('launch');
  }

  const awaitingRestart = job?.state === 'installed' && status?.status === 'restartRequired' && status.releaseSequence === job.releaseSequence;
  let jobView;
  if (job && (!isTerminalJobState(job.state) || awaitingRestart)) {
    let stage = job.state;
    if (detail.cancelRequested) stage = 'cancelling';
    else if (job.state === 'checkingHealth' || awaitingRestart) stage = 'installing';
    jobView = { stage, receivedBytes: job.receivedBytes, totalBytes: job.expectedBytes ?? undefined, canCancel: detail.canCancel };
  }

  const recovery = recoveryOf(detail, job, offered, failure);
  let available;
  if (offered) available = offered.version;
  else if (detail.available && !outcomeUnknown && status?.status === 'current') available = detail.availableVersion;

  return {
    productKey: MANAGED_PRODUCT_KEY,
    supportIssue: supportIssueOf(detail, runtime, offered),
    fresh: !state.busy,
    install: detail.installedVersion !== null ? 'installed' : detail.available ? 'absent' : 'unknown',
    runtime: runtimeView,
    update,
    allowedActions,
    versions: {
      installed: detail.installedVersion,
      available,
      running: runtimeView === 'running' ? detail.installedVersion : undefined,
      installedNotes: detail.installedReleaseNotes,
      availableNotes: detail.availableReleaseNotes,
    },
    overlayDisplay: runtimeView === 'running' ? read.overlayDisplay : undefined,
    dota: runtime.dotaStatus === 'running' ? 'running' : runtime.dotaStatus === 'notRunning' ? 'absent' : 'unavailable',
    jobIdentity: job
      ? { productKey: job.productKey, releaseSequence: job.releaseSequence, generation: job.jobGeneration, id: String(job.jobGeneration) }
      : undefined,
    qualification: job?.state === 'checkingHealth' ? 'pending' : undefined,
    job: jobView,
    recovery,
    recoveryActions: recoveryActionsOf(detail, recovery, allowedActions),
    refusal: state.refusal,
    // The job installs the first build: what the page says of it speaks of installing, not updating.
    firstInstall: Boolean(
      jobView && state.firstInstall?.releaseSequence === job.releaseSequence && state.firstInstall.jobGeneration === job.jobGeneration,
    ),
  };
}

const WAIT = Object.freeze({ action: 'wait', enabled: false });
const act = (action, enabled = true) => ({ action, enabled: Boolean(enabled) });

/** The one action the product page offers for `product` of the library and `view`. First rule that holds wins. */
export function primaryActionFor(product, view) {
  if (!view || !view.fresh || view.productKey !== product?.productKey) return { ...WAIT };
  const allowed = (action) => view.allowedActions.includes(action);
  if (allowed('stop') && (view.job || view.update !== 'available' || !allowed('update'))) return act('stop');
  if (view.job) return { ...WAIT };
  if (view.recovery) return view.recoveryActions?.[0] && view.runtime !== 'unknown' ? act(view.recoveryActions[0]) : { ...WAIT };
  if (view.install === 'installed' && view.runtime === 'running' && view.update === 'available' && allowed('update')) return act('update');
  if (view.install === 'absent' && view.update === 'critical' && view.runtime === 'stopped' && allowed('install')) return act('install');
  if (view.runtime !== 'stopped' || view.update === 'unknown') return { ...WAIT };
  if (view.install === 'absent') return view.update === 'critical' ? { ...WAIT } : act('install', allowed('install'));
  if (view.install === 'installed') {
    if (view.update === 'available' || view.update === 'critical') return act('update', allowed('update'));
    // Launching is pointless without the game, and must wait while the new build proves it starts.
    if (view.dota === 'absent' || view.dota === 'unavailable' || view.qualification === 'pending') return { ...WAIT };
    return act('launch', allowed('launch'));
  }
  return { ...WAIT };
}

/** Whether the launch button may start the overlay now. */
export function isLaunchReady(library, view, launchBlocked = false, busy = false) {
  if (launchBlocked || busy || library?.status !== 'ready') return false;
  const product = library.products.find((candidate) => candidate.productKey === MANAGED_PRODUCT_KEY);
  if (!product) return false;
  const result = primaryActionFor(product, view);
  return result.action === 'launch' && result.enabled;
}

const FAST_POLL_MS = 1000;
const SLOW_POLL_MS = 10000;
// An install's phases (a check, the download, its verification, the staging, the health check) can each last
// well under a second: while a job runs the product is read four times a second, so that every phase that lasts
// that long is named on the page as it runs.
export const JOB_POLL_MS = 250;

/** How often the product is read: four times a second while a job runs, every second while something else happens, else every ten. */
export function productPollInterval(state) {
  if (state?.busy) return FAST_POLL_MS;
  const read = state?.read;
  if (!read) return SLOW_POLL_MS;
  const { job, update } = read.detail;
  if (job && !isTerminalJobState(job.state)) return JOB_POLL_MS;
  if (update?.status === 'checking' || update?.status === 'restartRequired') return FAST_POLL_MS;
  return ['starting', 'running', 'stopping'].includes(read.runtime.overlayStatus) ? FAST_POLL_MS : SLOW_POLL_MS;
}
