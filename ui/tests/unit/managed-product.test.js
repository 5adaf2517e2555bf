// @vitest-environment node
import { describe, expect, test } from 'vitest';
import {
  checkManagedProductRecord,
  checkOverlayUpdateStatus,
  deriveProductView,
  isLaunchReady,
  primaryActionFor,
  productPollInterval,
} from '../../src/lib/product/managed-product.js';
import { isLauncherBlocked, isLauncherInstallBlocked } from '../../src/lib/product/launch-blocking.js';
import { diagnostic, jobRecord, LIBRARY_READY, launchFailure, OFFER, productRecord } from '../support/product-records.js';

const notes = (lines) => ({ version: '1.5.0', ru: lines, en: ['Fixed.'] });

describe('checkManagedProductRecord', () => {
  test.each([
    ['the idle record', productRecord(), true],
    ['an extra top-level key', { ...productRecord(), extra: 1 }, false],
    ['another product key', { ...productRecord(), productKey: 'corvane-other' }, false],
    ['an extra key in detail', productRecord({ detail: { extra: true } }), false],
    ['a missing key in detail', (() => { const r = productRecord(); delete r.detail.canResume; return r; })(), false],
    ['installedVersion null', productRecord({ detail: { installedVersion: null } }), true],
    ['installedVersion with a space', productRecord({ detail: { installedVersion: '1.4 beta' } }), false],
    ['availableVersion present', productRecord({ detail: { availableVersion: '1.5.0' } }), true],
    ['availableVersion null', productRecord({ detail: { availableVersion: null } }), false],
    ['a build that needs repair', productRecord({ detail: { repairRequired: true } }), true],
    ['repairRequired false (never written)', productRecord({ detail: { repairRequired: false } }), false],
    ['a string flag', productRecord({ detail: { canPrepare: 'false' } }), false],
    ['release notes', productRecord({ detail: { availableReleaseNotes: notes(['Быстрее.', 'Стабильнее.']) } }), true],
    ['a notes line of 300 code points, astral included', productRecord({ detail: { installedReleaseNotes: notes(['😀'.repeat(300)]) } }), true],
    ['a notes line of 301 code points', productRecord({ detail: { installedReleaseNotes: notes(['a'.repeat(301)]) } }), false],
    ['a notes line with a trailing space', productRecord({ detail: { availableReleaseNotes: notes(['Fixed. ']) } }), false],
    ['a notes line with a leading no-break space', productRecord({ detail: { availableReleaseNotes: notes(['\u00a0Fixed.']) } }), false],
    ['a notes line holding a control character', productRecord({ detail: { availableReleaseNotes: notes(['Fixed\u0007 it']) } }), false],
    ['an empty notes line', productRecord({ detail: { availableReleaseNotes: notes(['']) } }), false],
    ['nine notes lines', productRecord({ detail: { availableReleaseNotes: notes(Array(9).fill('Line')) } }), false],
    ['an empty notes list', productRecord({ detail: { availableReleaseNotes: notes([]) } }), false],
    ['notes with an extra key', productRecord({ detail: { availableReleaseNotes: { ...notes(['a']), de: ['a'] } } }), false],
    ['update null', productRecord({ detail: { update: null } }), true],
    ['an offered update', productRecord({ detail: { update: OFFER } }), true],
    ['update as the bare text "unavailable"', productRecord({ detail: { update: 'unavailable' } }), false],
    ['update {status: "unavailable"}', productRecord({ detail: { update: { status: 'unavailable' } } }), false],
    ['an offer with an empty version', productRecord({ detail: { update: { ...OFFER, version: '' } } }), false],
    ['no job but canCancel', productRecord({ detail: { canCancel: true } }), false],
    ['no job but canResume', productRecord({ detail: { canResume: true } }), false],
    ['no job but cancelRequested', productRecord({ detail: { cancelRequested: true } }), false],
    ['unavailable yet canPrepare', productRecord({ detail: { available: false, canPrepare: true } }), false],
    ['outcome unknown yet canPrepare', productRecord({ detail: { originalUnknown: true, canPrepare: true } }), false],
    ['a running job that can be cancelled', productRecord({ detail: { job: jobRecord(), canCancel: true, cancelRequested: true } }), true],
    ['a job of another product', productRecord({ detail: { job: jobRecord({ productKey: 'x' }) } }), false],
    ['a job with an extra key', productRecord({ detail: { job: { ...jobRecord(), extra: 1 } } }), false],
    ['releaseSequence 0', productRecord({ detail: { job: jobRecord({ releaseSequence: 0 }) } }), false],
    ['jobGeneration 0', productRecord({ detail: { job: jobRecord({ jobGeneration: 0 }) } }), false],
    ['an unknown job state', productRecord({ detail: { job: jobRecord({ state: 'paused' }) } }), false],
    ['expectedBytes 0', productRecord({ detail: { job: jobRecord({ receivedBytes: 0, expectedBytes: 0 }) } }), false],
    ['expectedBytes null', productRecord({ detail: { job: jobRecord({ expectedBytes: null }) } }), true],
    ['a failed job with its cause', productRecord({ detail: { job: jobRecord({ state: 'failed', error: 'storage', reason: 'readOnly' }) } }), true],
    ['a failed job with a cause this page does not know', productRecord({ detail: { job: jobRecord({ state: 'failed', error: 'storage', reason: 'later' }) } }), true],
    ['a cause without an error', productRecord({ detail: { job: jobRecord({ reason: 'readOnly' }) } }), false],
    ['a cause that is not a word', productRecord({ detail: { job: jobRecord({ state: 'failed', error: 'storage', reason: 7 }) } }), false],
    ['receivedBytes above expectedBytes', productRecord({ detail: { job: jobRecord({ receivedBytes: 101 }) } }), false],
    ['receivedBytes equal to expectedBytes', productRecord({ detail: { job: jobRecord({ receivedBytes: 100 }) } }), true],
    ['a fractional byte count', productRecord({ detail: { job: jobRecord({ receivedBytes: 1.5 }) } }), false],
    ...['denied', 'transport', 'serviceUnavailable', 'rateLimited', 'invalidResponse', 'settingsBackup'].map((error) => [
      `the job error "${error}"`,
      productRecord({ detail: { job: jobRecord({ state: 'failed', error }) } }),
      true,
    ]),
    ['an unknown job error', productRecord({ detail: { job: jobRecord({ state: 'failed', error: 'exploded' }) } }), false],
    ['an installed job that can be cancelled', productRecord({ detail: { job: jobRecord({ state: 'installed' }), canCancel: true } }), false],
    ['a failed job with a cancel requested', productRecord({ detail: { job: jobRecord({ state: 'failed' }), cancelRequested: true } }), false],
    ['a downloading job that can be resumed', productRecord({ detail: { job: jobRecord(), canResume: true } }), false],
    ['a cancelled job that can be resumed', productRecord({ detail: { job: jobRecord({ state: 'cancelled' }), canResume: true } }), true],
    ['an extra key in runtime', productRecord({ runtime: { extra: 1 } }), false],
    ['a negative revision', productRecord({ runtime: { revision: -1 } }), false],
    ['an unknown Dota status', productRecord({ runtime: { dotaStatus: 'paused' } }), false],
    ['an unknown overlay status', productRecord({ runtime: { overlayStatus: 'crashed' } }), false],
    [
      'a launch failure while unavailable',
      productRecord({ runtime: { overlayStatus: 'unavailable', canRequestLaunch: true, lastLaunchFailure: launchFailure() } }),
      true,
    ],
    ['a launch failure while stopped', productRecord({ runtime: { lastLaunchFailure: launchFailure() } }), false],
    [
      'an undrained failure with launch still requestable',
      productRecord({ runtime: { overlayStatus: 'unavailable', lastLaunchFailure: launchFailure({ originalDrained: false }) } }),
      false,
    ],
    [
      'a malformed launch failure',
      productRecord({ runtime: { overlayStatus: 'unavailable', canRequestLaunch: false, lastLaunchFailure: { reason: 'interrupted' } } }),
      false,
    ],
    ['a malformed display state', { ...productRecord({ runtime: { overlayStatus: 'running' } }), overlayDisplay: 'ready' }, true],
  ])('%s: accepted %s', (_name, record, accepted) => {
    expect(checkManagedProductRecord(record) !== undefined).toBe(accepted);
  });

  const display = { visibility: 'ready', receivingGameData: null };
  test.each([
    ['kept while the overlay runs', 'running', display, display],
    ['dropped while it is stopped', 'stopped', display, undefined],
    ['dropped with an unknown visibility', 'running', { ...display, visibility: 'minimised' }, undefined],
    ['dropped with an extra key', 'running', { ...display, fps: 60 }, undefined],
    ['dropped with a text for game data', 'running', { ...display, receivingGameData: 'yes' }, undefined],
  ])('the display state is %s', (_name, overlayStatus, overlayDisplay, kept) => {
    const accepted = checkManagedProductRecord({ ...productRecord({ runtime: { overlayStatus } }), overlayDisplay });
    expect(accepted.overlayDisplay).toEqual(kept);
    expect(Object.hasOwn(accepted, 'overlayDisplay')).toBe(kept !== undefined);
  });
});

describe('checkOverlayUpdateStatus', () => {
  const unavailable = { status: 'unavailable' };
  test.each([
    [{ status: 'current' }, { status: 'current' }],
    [{ status: 'startupUnavailable' }, { status: 'startupUnavailable' }],
    [{ status: 'current', version: '1' }, unavailable],
    [OFFER, OFFER],
    [{ ...OFFER, status: 'rollbackPending' }, { ...OFFER, status: 'rollbackPending' }],
    [{ ...OFFER, version: '' }, unavailable],
    [{ ...OFFER, releaseSequence: -1 }, unavailable],
    [{ ...OFFER, releaseSequence: 0 }, { ...OFFER, releaseSequence: 0 }],
    [{ status: 'ordinaryAvailable', version: '1.5.0' }, unavailable],
    [{ ...OFFER, status: 'ordinaryDeferred', deferredUntilSeconds: 60 }, { ...OFFER, status: 'ordinaryDeferred', deferredUntilSeconds: 60 }],
    [{ ...OFFER, status: 'ordinaryDeferred' }, unavailable],
    [{ ...OFFER, status: 'restartRequired', priority: 'critical' }, { ...OFFER, status: 'restartRequired', priority: 'critical' }],
    [{ ...OFFER, status: 'restartRequired', priority: 'urgent' }, unavailable],
    [{ status: 'unavailable' }, unavailable],
    ['unavailable', unavailable],
    [null, unavailable],
    [{ status: 7 }, unavailable],
    [{ status: 'Current' }, unavailable],
  ])('%j becomes %j', (value, expected) => {
    expect(checkOverlayUpdateStatus(value)).toEqual(expected);
  });
});

const viewOf = (recordChanges, stateChanges = {}) => deriveProductView({ epoch: 1, busy: false, read: productRecord(recordChanges), ...stateChanges });
const undrained = launchFailure({ originalDrained: false });
const unavailableRuntime = (failure, changes = {}) => ({ overlayStatus: 'unavailable', canRequestLaunch: false, lastLaunchFailure: failure, ...changes });

describe('deriveProductView', () => {
  test('no read gives no view', () => {
    expect(deriveProductView({ epoch: 1, busy: false })).toBeUndefined();
  });

  test.each([
    ['stopping without failure', { runtime: { overlayStatus: 'stopping' } }, {}, 'stopping'],
    ['a stop pending', { runtime: { overlayStatus: 'running' } }, { pendingStop: true }, 'stopping'],
    ['an undrained failure', { runtime: unavailableRuntime(undrained) }, {}, 'unknown'],
    ['outcome unknown', { detail: { originalUnknown: true } }, { pendingLaunch: true }, 'unknown'],
    ['a product that is not available', { detail: { available: false } }, {}, 'unknown'],
    ['a launch pending', {}, { pendingLaunch: true }, 'starting'],
    ['an unavailable overlay status', { runtime: { overlayStatus: 'unavailable' } }, {}, 'stopped'],
    ['a drained failure', { runtime: unavailableRuntime(launchFailure()) }, {}, 'stopped'],
    ['running', { runtime: { overlayStatus: 'running' } }, {}, 'running'],
  ])('runtime with %s is %s', (_name, record, state, runtime) => {
    expect(viewOf(record, state).runtime).toBe(runtime);
  });

  test.each([
    [{ status: 'criticalAvailable', version: '2', releaseSequence: 1 }, 'critical'],
    [{ status: 'restartRequired', version: '2', releaseSequence: 1, priority: 'critical' }, 'critical'],
    [{ status: 'restartRequired', version: '2', releaseSequence: 1, priority: 'ordinary' }, 'available'],
    [OFFER, 'available'],
    [{ status: 'current' }, 'none'],
    [{ status: 'ordinaryDeferred', version: '2', releaseSequence: 1, deferredUntilSeconds: 5 }, 'none'],
    [null, 'unknown'],
    [{ status: 'checking' }, 'unknown'],
    [{ status: 'disabled' }, 'unknown'],
    [{ status: 'temporarilyUnavailable' }, 'unknown'],
    [{ status: 'rollbackPending', version: '2', releaseSequence: 1 }, 'unknown'],
  ])('update status %j gives update %s', (update, expected) => {
    expect(viewOf({ detail: { update } }).update).toBe(expected);
  });

  test.each([
    ['idle and launchable', {}, {}, ['launch']],
    ['launch not requestable', { runtime: { canRequestLaunch: false } }, {}, []],
    ['an update offered', { detail: { update: OFFER, canPrepare: true } }, {}, ['update']],
    ['nothing installed', { detail: { installedVersion: null, canPrepare: true } }, {}, ['install']],
    ['running', { runtime: { overlayStatus: 'running', canRequestLaunch: false } }, {}, ['stop']],
    ['running with a stop pending', { runtime: { overlayStatus: 'running', canRequestLaunch: false } }, { pendingStop: true }, []],
    ['running with an update offered', { runtime: { overlayStatus: 'running', canRequestLaunch: false }, detail: { update: OFFER, canPrepare: true } }, {}, ['stop', 'update']],
    ['outcome unknown', { runtime: unavailableRuntime(undrained) }, {}, []],
    ['not available', { detail: { available: false } }, {}, []],
  ])('allowed actions when %s', (_name, record, state, expected) => {
    expect(viewOf(record, state).allowedActions).toEqual(expected);
  });

  test.each([
    ['no job', {}, undefined],
    ['a download', { job: jobRecord() }, { stage: 'downloading', receivedBytes: 10, totalBytes: 100, canCancel: false }],
    ['an unknown length', { job: jobRecord({ expectedBytes: null }), canCancel: true }, { stage: 'downloading', receivedBytes: 10, totalBytes: undefined, canCancel: true }],
    ['a cancel requested', { job: jobRecord(), cancelRequested: true }, { stage: 'cancelling', receivedBytes: 10, totalBytes: 100, canCancel: false }],
    ['the health check', { job: jobRecord({ state: 'checkingHealth' }) }, { stage: 'installing', receivedBytes: 10, totalBytes: 100, canCancel: false }],
    [
      'installed, awaiting restart',
      { job: jobRecord({ state: 'installed' }), update: { ...OFFER, status: 'restartRequired', priority: 'ordinary' } },
      { stage: 'installing', receivedBytes: 10, totalBytes: 100, canCancel: false },
    ],
    ['installed, restart for another release', { job: jobRecord({ state: 'installed' }), update: { ...OFFER, releaseSequence: 8, status: 'restartRequired', priority: 'ordinary' } }, undefined],
    ['installed', { job: jobRecord({ state: 'installed' }) }, undefined],
    ['failed', { job: jobRecord({ state: 'failed' }) }, undefined],
  ])('job with %s', (_name, detail, expected) => {
    expect(viewOf({ detail }).job).toEqual(expected);
  });

  test.each([
    ['a cancelled job', { job: jobRecord({ state: 'cancelled' }), canResume: true }, {}, 'cancelled', ['retry']],
    ['a job that needs repair', { job: jobRecord({ state: 'failed', error: 'repairRequired' }) }, {}, 'repair', ['reinstall']],
    ['a job that failed verification', { job: jobRecord({ state: 'failed', error: 'verification' }) }, {}, 'untrusted', ['reinstall']],
    [
      'a first install that needs repair',
      { installedVersion: null, job: jobRecord({ state: 'failed', error: 'repairRequired' }) },
      {},
      'repair',
      undefined,
    ],
    ['an installed build that needs repair', { repairRequired: true }, {}, 'repair', ['reinstall']],
    ['a damaged build beside a cancelled update', { repairRequired: true, job: jobRecord({ state: 'cancelled' }), canResume: true }, {}, 'repair', ['reinstall']],
    ['a damaged build while a job runs', { repairRequired: true, job: jobRecord() }, {}, undefined, undefined],
    ['a damaged build after a launch failure', { repairRequired: true }, unavailableRuntime(launchFailure()), 'repair', ['reinstall']],
    ['a job that failed on storage', { job: jobRecord({ state: 'failed', error: 'storage' }) }, {}, 'storage', undefined],
    ['a job that failed otherwise', { job: jobRecord({ state: 'failed', error: 'denied' }) }, {}, 'failed', undefined],
    ['a failed job of the offered release', { job: jobRecord({ state: 'failed' }), update: OFFER }, {}, 'failed', undefined],
    ['a failed job of an older release', { job: jobRecord({ state: 'failed', releaseSequence: 6 }), update: OFFER }, {}, undefined, undefined],
    ['a running job beside a launch failure', { job: jobRecord() }, unavailableRuntime(launchFailure()), undefined, undefined],
    ['a launch failure, launch allowed', {}, unavailableRuntime(launchFailure(), { canRequestLaunch: true }), 'launch', ['retry']],
    ['a launch failure, launch not allowed', {}, unavailableRuntime(launchFailure()), 'launch', undefined],
    ['nothing wrong', {}, {}, undefined, undefined],
  ])('recovery after %s', (_name, detail, runtime, recovery, actions) => {
    const view = viewOf({ detail, runtime });
    expect(view.recovery).toBe(recovery);
    expect(view.recoveryActions).toEqual(actions);
  });

  test.each([
    ['an undrained failure beats a failed job', { job: jobRecord({ state: 'failed' }) }, unavailableRuntime(undrained), { code: 'ZEL-LAUNCH-008', failure: undrained }],
    [
      'a failed job of the offered release',
      { job: jobRecord({ state: 'failed', error: 'settingsBackup' }), update: OFFER },
      {},
      { code: 'ZEL-INSTALL-006', install: { reason: 'settingsBackup', releaseSequence: 7, jobGeneration: 2, receivedBytes: 10, expectedBytes: 100 } },
    ],
    [
      'a failed job without an error',
      { job: jobRecord({ state: 'failed' }) },
      {},
      { code: 'ZEL-INSTALL-009', install: { reason: 'unavailable', releaseSequence: 7, jobGeneration: 2, receivedBytes: 10, expectedBytes: 100 } },
    ],
    [
      'a failed job with an error the catalogue lacks',
      { job: jobRecord({ state: 'failed', error: 'transport' }) },
      {},
      { code: 'ZEL-STATE-001', install: { reason: 'transport', releaseSequence: 7, jobGeneration: 2, receivedBytes: 10, expectedBytes: 100 } },
    ],
    [
      'a failed job of another release, with a drained failure',
      { job: jobRecord({ state: 'failed', releaseSequence: 6 }), update: OFFER },
      unavailableRuntime(launchFailure()),
      { code: 'ZEL-LAUNCH-005', failure: launchFailure() },
    ],
    ['stopping while unavailable', { available: false }, { overlayStatus: 'stopping' }, undefined],
    ['the health check while unavailable', { available: false, job: jobRecord({ state: 'checkingHealth' }) }, {}, undefined],
    ['outcome unknown without a failure', { originalUnknown: true }, {}, { code: 'ZEL-LAUNCH-008' }],
    ['an unavailable product', { available: false }, {}, { code: 'ZEL-STATE-001' }],
    ['nothing wrong', {}, {}, undefined],
  ])('support issue: %s', (_name, detail, runtime, expected) => {
    expect(viewOf({ detail, runtime }).supportIssue).toEqual(expected);
  });

  test.each([
    ['an offered release', { update: OFFER, availableVersion: '1.4.9' }, {}, '1.5.0', undefined],
    ['an up-to-date product', { availableVersion: '1.4.0' }, {}, '1.4.0', undefined],
    ['an update still unknown', { update: null, availableVersion: '1.4.0' }, {}, undefined, undefined],
    ['outcome unknown', { originalUnknown: true, availableVersion: '1.4.0' }, {}, undefined, undefined],
    ['a running overlay', {}, { overlayStatus: 'running' }, undefined, '1.4.0'],
  ])('versions with %s', (_name, detail, runtime, available, running) => {
    const { versions } = viewOf({ detail, runtime });
    expect(versions.installed).toBe('1.4.0');
    expect(versions.available).toBe(available);
    expect(versions.running).toBe(running);
  });

  test('job identity, qualification, Dota and freshness', () => {
    const view = viewOf({ detail: { job: jobRecord({ state: 'checkingHealth', jobGeneration: 12 }) }, runtime: { dotaStatus: 'notRunning' } }, { busy: true });
    expect(view.jobIdentity).toEqual({ productKey: 'corvane-overlay', releaseSequence: 7, generation: 12, id: '12' });
    expect(view.qualification).toBe('pending');
    expect(view.dota).toBe('absent');
    expect(view.fresh).toBe(false);
    expect(viewOf({ runtime: { dotaStatus: 'unavailable' } }).dota).toBe('unavailable');
  });

  test.each([
    [{}, 'installed'],
    [{ installedVersion: null }, 'absent'],
    [{ installedVersion: null, available: false }, 'unknown'],
  ])('install of %j is %s', (detail, install) => {
    expect(viewOf({ detail }).install).toBe(install);
  });
});

const PRODUCT = LIBRARY_READY.products[0];
const view = (changes = {}) => ({
  productKey: 'corvane-overlay',
  fresh: true,
  install: 'installed',
  runtime: 'stopped',
  update: 'none',
  allowedActions: ['launch'],
  dota: 'running',
  job: undefined,
  recovery: undefined,
  recoveryActions: undefined,
  qualification: undefined,
  ...changes,
});
const JOB = { stage: 'downloading', receivedBytes: 1, totalBytes: 2, canCancel: true };

describe('primaryActionFor', () => {
  test.each([
    ['1: no view', undefined, 'wait', false],
    ['1: a view that is not fresh', view({ fresh: false }), 'wait', false],
    ['1: a view of another product', view({ productKey: 'corvane-other' }), 'wait', false],
    ['2: stop while running', view({ runtime: 'running', allowedActions: ['stop'] }), 'stop', true],
    ['2: stop beats a job', view({ runtime: 'running', allowedActions: ['stop', 'update'], update: 'available', job: JOB }), 'stop', true],
    ['3: a job', view({ job: JOB, allowedActions: ['launch'] }), 'wait', false],
    ['4: recovery with a retry', view({ recovery: 'failed', recoveryActions: ['retry'] }), 'retry', true],
    ['4: recovery with a retry while unknown', view({ recovery: 'launch', recoveryActions: ['retry'], runtime: 'unknown' }), 'wait', false],
    ['4: recovery without a retry', view({ recovery: 'repair' }), 'wait', false],
    ['4: a build to reinstall, even with the game closed', view({ recovery: 'repair', recoveryActions: ['reinstall'], dota: 'absent' }), 'reinstall', true],
    ['5: update while running', view({ runtime: 'running', update: 'available', allowedActions: ['stop', 'update'] }), 'update', true],
    ['6: critical install', view({ install: 'absent', update: 'critical', allowedActions: ['install'] }), 'install', true],
    ['7: starting', view({ runtime: 'starting' }), 'wait', false],
    ['8: update unknown', view({ update: 'unknown' }), 'wait', false],
    ['9: critical install not allowed', view({ install: 'absent', update: 'critical', allowedActions: [] }), 'wait', false],
    ['9: install', view({ install: 'absent', allowedActions: ['install'] }), 'install', true],
    ['9: install not allowed', view({ install: 'absent', allowedActions: [] }), 'install', false],
    ['10: update', view({ update: 'available', allowedActions: ['update'] }), 'update', true],
    ['10: critical update not allowed', view({ update: 'critical', allowedActions: [] }), 'update', false],
    ['10: launch', view(), 'launch', true],
    ['10: launch not allowed', view({ allowedActions: [] }), 'launch', false],
    ['11: install unknown', view({ install: 'unknown' }), 'wait', false],
    ['12: Dota absent', view({ dota: 'absent' }), 'wait', false],
    ['12: Dota unavailable', view({ dota: 'unavailable' }), 'wait', false],
    ['12: qualification pending', view({ qualification: 'pending' }), 'wait', false],
  ])('rule %s gives %s (enabled %s)', (_name, given, action, enabled) => {
    expect(primaryActionFor(PRODUCT, given)).toEqual({ action, enabled });
  });

  test('no library product is a wait', () => {
    expect(primaryActionFor(undefined, view())).toEqual({ action: 'wait', enabled: false });
  });
});

describe('isLaunchReady', () => {
  test.each([
    ['ready', LIBRARY_READY, view(), false, false, true],
    ['blocked', LIBRARY_READY, view(), true, false, false],
    ['busy', LIBRARY_READY, view(), false, true, false],
    ['library loading', { status: 'loading' }, view(), false, false, false],
    ['library without the product', { status: 'ready', products: [] }, view(), false, false, false],
    ['an update waits', LIBRARY_READY, view({ update: 'available', allowedActions: ['update'] }), false, false, false],
    ['launch not allowed', LIBRARY_READY, view({ allowedActions: [] }), false, false, false],
  ])('%s', (_name, library, given, blocked, busy, expected) => {
    expect(isLaunchReady(library, given, blocked, busy)).toBe(expected);
  });
});

describe('productPollInterval', () => {
  const state = (changes, extra = {}) => ({ epoch: 1, busy: false, read: productRecord(changes), ...extra });
  test.each([
    ['an empty store', { epoch: 0, busy: false }, 10000],
    ['a busy store', { epoch: 1, busy: true }, 1000],
    ['an idle product', state(), 10000],
    ['a running job', state({ detail: { job: jobRecord() } }), 250],
    ['a failed job', state({ detail: { job: jobRecord({ state: 'failed' }) } }), 10000],
    ['a check running', state({ detail: { update: { status: 'checking' } } }), 1000],
    ['a restart required', state({ detail: { update: { ...OFFER, status: 'restartRequired', priority: 'ordinary' } } }), 1000],
    ['an offer', state({ detail: { update: OFFER } }), 10000],
    ...['starting', 'running', 'stopping'].map((overlayStatus) => [`the overlay ${overlayStatus}`, state({ runtime: { overlayStatus, canRequestLaunch: false } }), 1000]),
    ['the overlay unavailable', state({ runtime: { overlayStatus: 'unavailable' } }), 10000],
  ])('%s: every %i ms', (_name, given, interval) => {
    expect(productPollInterval(given)).toBe(interval);
  });
});

describe('root launch blocking', () => {
  test.each([
    [false, { status: 'current' }, false],
    [true, { status: 'current' }, true],
    [false, { status: 'unavailable' }, false],
    [false, OFFER, false],
    [false, { status: 'ordinaryDeferred' }, false],
    ...['checking', 'criticalAvailable', 'startupUnavailable', 'restartRequired', 'rollbackPending'].map((status) => [false, { status }, true]),
  ])('self-update blocking %s with the overlay status %j: blocked %s', (selfUpdate, status, blocked) => {
    expect(isLauncherBlocked(selfUpdate, status)).toBe(blocked);
  });

  test.each([
    [{ received: false, lifecycleBusy: false, overlayStatus: 'stopped' }, true],
    [{ received: true, lifecycleBusy: true, overlayStatus: 'stopped' }, true],
    [{ received: true, lifecycleBusy: false, overlayStatus: 'stopped' }, false],
    [{ received: true, lifecycleBusy: false, overlayStatus: 'unavailable' }, false],
    ...['starting', 'running', 'stopping'].map((overlayStatus) => [{ received: true, lifecycleBusy: false, overlayStatus }, true]),
  ])('install blocked for %j: %s', (given, blocked) => {
    expect(isLauncherInstallBlocked(given)).toBe(blocked);
  });
});

test('a diagnostic launch failure passes the record check end to end', () => {
  const failure = launchFailure({ originalDrained: false, diagnostic: diagnostic() });
  expect(checkManagedProductRecord(productRecord({ runtime: unavailableRuntime(failure) }))).toBeDefined();
});
