import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { checkProductLibraryResult, createProductLibraryStore } from '../../src/lib/product/library-store.js';
import { deriveProductView } from '../../src/lib/product/managed-product.js';
import { createManagedProductStore } from '../../src/lib/product/managed-product-store.js';
import { createOverlayUpdateStore } from '../../src/lib/product/overlay-update-store.js';
import { installFakeCore } from '../support/fake-core.js';
import { finish, held, settle } from '../support/unit-core.js';
import { jobRecord, launchFailure, OFFER, productRecord } from '../support/product-records.js';

let core;

beforeEach(() => {
  vi.useFakeTimers();
  core = installFakeCore(window);
});

afterEach(() => {
  core.uninstall();
  vi.useRealTimers();
});

const names = () => core.calls.map((call) => call.cmd);
const SIGNED_IN = { epoch: 1, available: true };
const LIBRARY = { status: 'ready', library: { schemaVersion: 1, products: [{ productKey: 'corvane-overlay', displayName: 'Corvane Overlay' }] } };

describe('checkProductLibraryResult', () => {
  const product = { productKey: 'corvane-overlay', displayName: 'Corvane Overlay' };
  const ready = (products, schemaVersion = 1) => ({ status: 'ready', library: { schemaVersion, products } });
  test.each([
    ['the managed product', ready([product]), { status: 'ready', products: [product] }],
    ['an empty list', ready([]), { status: 'ready', products: [] }],
    ...['authRequired', 'network', 'storage', 'sessionUnavailable', 'invalidResponse', 'stale'].map((status) => [`"${status}"`, { status }, { status }]),
    ['a schema version as text', ready([product], '1'), { status: 'invalidResponse' }],
    ['schema version 2', ready([product], 2), { status: 'invalidResponse' }],
    ['the product twice', ready([product, product]), { status: 'invalidResponse' }],
    ['65 entries', ready(Array(65).fill('not even a record')), { status: 'invalidResponse' }],
    ['a name in another letter case', ready([{ ...product, displayName: 'Corvane overlay' }]), { status: 'invalidResponse' }],
    ['another product', ready([{ ...product, productKey: 'corvane-other' }]), { status: 'invalidResponse' }],
    ['an entry with an extra key', ready([{ ...product, icon: 'x' }]), { status: 'invalidResponse' }],
    ['"ready" without library', { status: 'ready' }, { status: 'invalidResponse' }],
    ['"network" with a further key', { status: 'network', detail: 1 }, { status: 'invalidResponse' }],
    ['an unknown status', { status: 'denied' }, { status: 'invalidResponse' }],
    ['products that are not a list', ready({ 0: product }), { status: 'invalidResponse' }],
    ['a bare text', 'ready', { status: 'invalidResponse' }],
  ])('%s', (_name, value, expected) => {
    expect(checkProductLibraryResult(value)).toEqual(expected);
  });
});

describe('createProductLibraryStore', () => {
  test('two reads in a row show loading and then only the second answer', async () => {
    const answers = [held(), held()];
    let index = 0;
    core.handle('product_library_read', () => answers[index++].answer);
    const store = createProductLibraryStore();
    const seen = [];
    store.subscribe((value) => seen.push(value.status));
    store.refresh();
    await settle();
    store.refresh();
    await settle();
    answers[1].release({ value: LIBRARY });
    await settle();
    answers[0].release({ value: { status: 'network' } });
    await settle();
    expect(seen).toEqual(['loading', 'loading', 'loading', 'ready']);
    expect(get(store).status).toBe('ready');
  });

  test('invalidate during a read keeps "authRequired" when the answer arrives', async () => {
    const answer = held();
    core.handle('product_library_read', () => answer.answer);
    const store = createProductLibraryStore();
    const reading = store.refresh();
    await settle();
    store.invalidate();
    answer.release({ value: LIBRARY });
    await finish(reading);
    expect(get(store)).toEqual({ status: 'authRequired' });
  });

  test('a rejected call is "network"', async () => {
    core.fail('product_library_read', { code: 'whatever' });
    const store = createProductLibraryStore();
    await finish(store.refresh());
    expect(get(store)).toEqual({ status: 'network' });
  });
});

async function signedInStore(record = productRecord()) {
  core.answer('managed_product_read', record);
  const store = createManagedProductStore();
  store.setContext(SIGNED_IN);
  await finish(store.refresh());
  core.calls.length = 0;
  return store;
}

describe('managed product reads', () => {
  test('a job that began with nothing installed stays the first install once its build is named installed', async () => {
    const job = (changes) => jobRecord({ releaseSequence: 7, jobGeneration: 2, ...changes });
    const store = await signedInStore(productRecord({ detail: { installedVersion: null, job: job({ state: 'staging' }) } }));
    expect(deriveProductView(get(store)).firstInstall).toBe(true);
    // Published: the pointer names the new build while its health check runs.
    core.answer('managed_product_read', productRecord({ detail: { installedVersion: '0.2.16', job: job({ state: 'checkingHealth' }) } }));
    await finish(store.refresh());
    expect(deriveProductView(get(store)).firstInstall).toBe(true);
    // A later job over an installed build is an update.
    core.answer('managed_product_read', productRecord({ detail: { installedVersion: '0.2.16', job: job({ jobGeneration: 3, state: 'staging' }) } }));
    await finish(store.refresh());
    expect(deriveProductView(get(store)).firstInstall).toBe(false);
  });

  test('nothing is read without a sign-in, and a second refresh shares the running read', async () => {
    const store = createManagedProductStore();
    await finish(store.refresh());
    expect(core.calls).toEqual([]);
    store.setContext(SIGNED_IN);
    const first = store.refresh();
    expect(store.refresh()).toBe(first);
    await finish(first);
    expect(core.callsOf('managed_product_read')).toEqual([{ cmd: 'managed_product_read', args: { request: { productKey: 'corvane-overlay' } } }]);
    expect(get(store)).toMatchObject({ epoch: 1, busy: false, readFailed: false });
    expect(get(store).read.detail.available).toBe(true);
  });

  test.each([
    ['a rejected read', (c) => c.fail('managed_product_read', 'unavailable')],
    ['a record with an extra key in the job', (c) => c.answer('managed_product_read', productRecord({ detail: { job: { ...jobRecord(), extra: 1 } } }))],
    ['expectedBytes 0', (c) => c.answer('managed_product_read', productRecord({ detail: { job: jobRecord({ receivedBytes: 0, expectedBytes: 0 }) } }))],
  ])('%s removes the previous read', async (_name, script) => {
    const store = await signedInStore();
    expect(get(store).read).toBeDefined();
    script(core);
    await finish(store.refresh());
    expect(get(store)).toEqual({ epoch: 1, busy: false, readFailed: true });
  });

  test.each(['denied', 'transport', 'serviceUnavailable', 'rateLimited', 'invalidResponse'])(
    'a failed job with the error "%s" keeps the record and its card falls back to the state code',
    async (error) => {
      const job = jobRecord({ state: 'failed', error });
      const store = await signedInStore(productRecord({ detail: { job } }));
      expect(get(store).readFailed).toBe(false);
      expect(get(store).read.detail.job.error).toBe(error);
      expect(deriveProductView(get(store)).supportIssue.code).toBe('ZEL-STATE-001');
    },
  );

  test('a check that keeps "checking" is read again each second, at most 30 times', async () => {
    const store = await signedInStore(productRecord({ detail: { update: { status: 'checking' } } }));
    const checking = store.checkForUpdates();
    await settle();
    expect(names()).toEqual(['updater_check', 'managed_product_read']);
    await vi.advanceTimersByTimeAsync(900);
    expect(get(store)).toMatchObject({ busy: false, reading: true });
    expect(core.callsOf('managed_product_read')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(100);
    await settle();
    expect(core.callsOf('managed_product_read')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(40000);
    await finish(checking);
    expect(core.callsOf('managed_product_read')).toHaveLength(31);
    expect(get(store).read.detail.update).toEqual({ status: 'checking' });
  });

  test('a read that brings the same record again publishes nothing and keeps the record it had', async () => {
    const store = await signedInStore();
    const before = get(store).read;
    const seen = [];
    store.subscribe((value) => seen.push(value));
    seen.length = 0;
    await finish(store.refresh());
    await finish(store.checkForUpdates());
    expect(names()).toEqual(['managed_product_read', 'updater_check', 'managed_product_read']);
    expect(seen).toEqual([]);
    expect(get(store).read).toBe(before);
  });

  test('a changed record is published once, without the moment of its read', async () => {
    const store = await signedInStore();
    const seen = [];
    store.subscribe((value) => seen.push(value));
    seen.length = 0;
    core.answer('managed_product_read', productRecord({ runtime: { dotaStatus: 'notRunning' } }));
    await finish(store.refresh());
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ busy: false, readFailed: false, read: { runtime: { dotaStatus: 'notRunning' } } });
  });

  test('a read that takes more than a moment shows that it reads, then what it brought', async () => {
    const store = await signedInStore();
    const before = get(store).read;
    const read = held();
    core.handle('managed_product_read', () => read.answer);
    const seen = [];
    store.subscribe((value) => seen.push(value));
    seen.length = 0;
    const reading = store.refresh();
    await vi.advanceTimersByTimeAsync(99);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual([{ epoch: 1, busy: true, reading: true, readFailed: false, read: before }]);
    read.release({ value: productRecord() });
    await finish(reading);
    expect(seen.at(-1)).toEqual({ epoch: 1, busy: false, readFailed: false, read: before });
  });

  test('a sign-out during a check drops its late result', async () => {
    const store = await signedInStore();
    const check = held();
    core.handle('updater_check', () => check.answer);
    const checking = store.checkForUpdates();
    await settle();
    store.setContext({ epoch: 2, available: false });
    check.release({ value: null });
    await finish(checking);
    expect(get(store)).toEqual({ epoch: 2, busy: false });
    expect(core.callsOf('managed_product_read')).toEqual([]);
  });

  test('invalidate forgets a read in flight', async () => {
    const store = await signedInStore();
    const read = held();
    core.handle('managed_product_read', () => read.answer);
    const reading = store.refresh();
    await settle();
    store.invalidate();
    read.release({ value: productRecord() });
    await finish(reading);
    expect(get(store)).toEqual({ epoch: 1, busy: false });
  });
});

const stopped = (changes = {}) => productRecord({ detail: changes });
const restart = { ...OFFER, status: 'restartRequired', priority: 'ordinary', releaseSequence: 9 };

describe('managed product commands', () => {
  test.each([
    ['launch when launchable', 'launch', stopped(), ['lifecycle_launch_overlay', {}]],
    ['launch while an update is offered', 'launch', stopped({ update: OFFER, canPrepare: true }), undefined, 'failed'],
    ['launch after deferring the update', 'launch', stopped({ update: { ...OFFER, status: 'ordinaryDeferred', deferredUntilSeconds: 9 } }), ['lifecycle_launch_overlay', {}]],
    ['launch without Dota', 'launch', productRecord({ runtime: { canRequestLaunch: false } }), undefined, 'failed'],
    ['install with nothing offered', 'install', stopped({ installedVersion: null, canPrepare: true }), undefined, 'notOffered'],
    ['install of the offered release', 'install', stopped({ installedVersion: null, canPrepare: true, update: OFFER }), ['updater_confirm', { expectedReleaseSequence: 7 }]],
    ['update while a restart is required', 'update', stopped({ canPrepare: true, update: restart }), ['updater_confirm', { expectedReleaseSequence: 9 }]],
    ['update that cannot be prepared', 'update', stopped({ update: OFFER }), undefined, 'notOffered'],
    [
      'retry of a cancelled job',
      'retry',
      stopped({ job: jobRecord({ state: 'cancelled', jobGeneration: 4 }), canResume: true }),
      ['managed_product_resume', { request: { productKey: 'corvane-overlay', releaseSequence: 7, jobGeneration: 4 } }],
    ],
    [
      'retry after a drained launch failure',
      'retry',
      productRecord({ runtime: { overlayStatus: 'unavailable', lastLaunchFailure: launchFailure() } }),
      ['lifecycle_launch_overlay', {}],
    ],
    [
      'retry after an undrained launch failure',
      'retry',
      productRecord({ runtime: { overlayStatus: 'unavailable', canRequestLaunch: false, lastLaunchFailure: launchFailure({ originalDrained: false }) } }),
      undefined,
      'failed',
    ],
    [
      'reinstall of a damaged build',
      'reinstall',
      stopped({ repairRequired: true }),
      ['product_recovery', { request: { productKey: 'corvane-overlay', operation: { action: 'repair' } } }],
    ],
    ['reinstall with nothing installed', 'reinstall', stopped({ installedVersion: null }), undefined, 'failed'],
    ['stop while running', 'stop', productRecord({ runtime: { overlayStatus: 'running', canRequestLaunch: false } }), ['lifecycle_stop_overlay', {}]],
    ['stop while stopped', 'stop', stopped(), undefined],
    ['launch while the outcome is unknown', 'launch', stopped({ originalUnknown: true }), undefined, 'failed'],
    ['launch while the product is unavailable', 'launch', stopped({ available: false }), undefined, 'failed'],
  ])('%s', async (_name, kind, record, expected, refused) => {
    const store = await signedInStore(record);
    await finish(store.command(kind));
    const sent = core.calls.filter((call) => !['updater_check', 'managed_product_read'].includes(call.cmd));
    expect(sent).toEqual(expected ? [{ cmd: expected[0], args: expected[1] }] : []);
    // An action that finds nothing to do is answered all the same (but a stop of an overlay already stopped).
    if (!expected) expect(get(store).refusal).toEqual(refused ? { action: kind, error: refused } : undefined);
  });

  test.each([
    ['the release cannot be fetched', { error: 'unavailable', reason: 'releaseUnavailable' }, { error: 'unavailable', reason: 'releaseUnavailable' }],
    ['the disk refuses writes', { error: 'unavailable', reason: 'readOnly' }, { error: 'unavailable', reason: 'readOnly' }],
    ['a bare word', 'busy', { error: 'busy' }],
  ])('a reinstall refused because %s keeps the read and what the core said until the next action', async (_name, answer, said) => {
    const store = await signedInStore(stopped({ repairRequired: true }));
    core.fail('product_recovery', answer);
    await finish(store.command('reinstall'));
    expect(get(store)).toMatchObject({ busy: false, refusal: { action: 'reinstall', ...said } });
    expect(get(store).read.detail.repairRequired).toBe(true);
    // It stays through the reads that follow, and the next action starts without it.
    await finish(store.refresh());
    expect(get(store).refusal).toEqual({ action: 'reinstall', ...said });
    core.answer('product_recovery', { status: 'repaired', version: '0.2.15', backups: [] });
    const seen = [];
    const unsubscribe = store.subscribe((value) => seen.push(value.refusal));
    await finish(store.command('reinstall'));
    unsubscribe();
    expect(seen.at(-1)).toBeUndefined();
    expect(core.callsOf('product_recovery')).toHaveLength(2);
    // Nor does it outlive the build it was about.
    core.fail('product_recovery', answer);
    await finish(store.command('reinstall'));
    core.answer('managed_product_read', stopped({ installedVersion: null }));
    await finish(store.refresh());
    expect(get(store).refusal).toBeUndefined();
    // A new sign-in starts without it.
    core.answer('managed_product_read', stopped({ repairRequired: true }));
    await finish(store.refresh());
    await finish(store.command('reinstall'));
    store.setContext({ epoch: 2, available: true });
    expect(get(store).refusal).toBeUndefined();
  });

  // The build's folder removed while Launcher runs: the page still shows Reinstall for a moment. Its press is refused
  // (the build is gone), and goes on to install the version on offer that the read after the refusal finds.
  test.each([
    ['the version on offer', stopped({ installedVersion: null, canPrepare: true, update: OFFER }), ['product_recovery', 'updater_confirm']],
    ['nothing when none is on offer', stopped({ installedVersion: null, canPrepare: false }), ['product_recovery']],
  ])('a reinstall that finds the build gone installs %s', async (_name, after, sent) => {
    const store = await signedInStore(stopped({ repairRequired: true }));
    core.fail('product_recovery', 'unavailable');
    core.answer('managed_product_read', after);
    await finish(store.command('reinstall'));
    expect(core.calls.map((call) => call.cmd).filter((cmd) => !['updater_check', 'managed_product_read'].includes(cmd))).toEqual(sent);
  });

  test('a launch, install or update checks first; a refused check still reads and acts', async () => {
    const store = await signedInStore();
    core.fail('updater_check', 'unavailable');
    await finish(store.command('launch'));
    expect(names()).toEqual(['updater_check', 'managed_product_read', 'lifecycle_launch_overlay', 'managed_product_read']);
    expect(get(store).readFailed).toBe(false);
    expect(get(store).read).toBeDefined();
  });

  test('a launch is pending until the read after it; a refused launch keeps the read, says so, and reads again', async () => {
    const store = await signedInStore();
    const launch = held();
    core.handle('lifecycle_launch_overlay', () => launch.answer);
    const seen = [];
    store.subscribe((value) => seen.push(value));
    const running = store.command('launch');
    await settle();
    expect(get(store)).toMatchObject({ busy: true, pendingLaunch: true, pendingStop: false });
    expect(deriveProductView(get(store)).runtime).toBe('starting');
    launch.release({ error: null });
    await finish(running);
    // The read stays on screen while the next one runs: the page never falls back to "Checking…" for it.
    expect(seen.filter((value) => !value.busy).every((value) => value.read)).toBe(true);
    expect(get(store)).toMatchObject({ epoch: 1, busy: false, readFailed: false, refusal: { action: 'launch', error: 'failed' } });
    expect(get(store).pendingLaunch).toBeUndefined();
    expect(names().at(-1)).toBe('managed_product_read');
  });

  test.each([
    ['a reinstall', (store) => store.command('reinstall'), stopped({ repairRequired: true }), 'product_recovery'],
    ['a stop', (store) => store.command('stop'), productRecord({ runtime: { overlayStatus: 'running', canRequestLaunch: false } }), 'lifecycle_stop_overlay'],
    [
      'a cancel',
      (store) => store.cancel({ productKey: 'corvane-overlay', releaseSequence: 7, generation: 2 }),
      stopped({ job: jobRecord(), canCancel: true }),
      'managed_product_cancel',
    ],
  ])('%s pressed while the product is read in the background is carried out once the read ends', async (_name, press, record, sent) => {
    const store = await signedInStore(record);
    const read = held();
    core.handle('managed_product_read', () => read.answer);
    const reading = store.refresh();
    await settle();
    const pressed = press(store);
    await settle();
    expect(core.callsOf(sent)).toHaveLength(0);
    core.answer('managed_product_read', record);
    read.release({ value: record });
    await finish(reading);
    await finish(pressed);
    expect(core.callsOf(sent)).toHaveLength(1);
  });

  test('a second command while one runs is ignored', async () => {
    const store = await signedInStore();
    const check = held();
    core.handle('updater_check', () => check.answer);
    const first = store.command('launch');
    await finish(store.command('launch'));
    check.release({ value: null });
    await finish(first);
    expect(core.callsOf('lifecycle_launch_overlay')).toHaveLength(1);
    expect(core.callsOf('updater_check')).toHaveLength(1);
  });

  test('a stop interrupts a read with check, whose result is dropped', async () => {
    const store = await signedInStore(productRecord({ runtime: { overlayStatus: 'running', canRequestLaunch: false } }));
    const check = held();
    core.handle('updater_check', () => check.answer);
    const checking = store.checkForUpdates();
    await settle();
    await finish(store.command('stop'));
    expect(core.callsOf('lifecycle_stop_overlay')).toHaveLength(1);
    const readsAfterStop = core.callsOf('managed_product_read').length;
    check.release({ value: null });
    await finish(checking);
    expect(core.callsOf('managed_product_read')).toHaveLength(readsAfterStop);
  });

  test.each([
    ['the running job', { productKey: 'corvane-overlay', releaseSequence: 7, generation: 2 }, true],
    ['an older generation', { productKey: 'corvane-overlay', releaseSequence: 7, generation: 1 }, false],
    ['another release', { productKey: 'corvane-overlay', releaseSequence: 6, generation: 2 }, false],
  ])('cancel of %s', async (_name, identity, sent) => {
    const store = await signedInStore(stopped({ job: jobRecord(), canCancel: true }));
    await finish(store.cancel(identity));
    expect(core.callsOf('managed_product_cancel')).toEqual(
      sent ? [{ cmd: 'managed_product_cancel', args: { request: { productKey: 'corvane-overlay', releaseSequence: 7, jobGeneration: 2 } } }] : [],
    );
  });

  test('cancel does nothing when the job cannot be cancelled', async () => {
    const store = await signedInStore(stopped({ job: jobRecord() }));
    await finish(store.cancel({ productKey: 'corvane-overlay', releaseSequence: 7, generation: 2 }));
    expect(core.callsOf('managed_product_cancel')).toEqual([]);
  });
});

describe('createOverlayUpdateStore', () => {
  test('watch reads at once and every 10 s until stopped; a rejected read is "unavailable"', async () => {
    core.answer('updater_status', OFFER);
    const store = createOverlayUpdateStore();
    const stop = store.watch();
    await settle();
    expect(get(store)).toEqual(OFFER);
    core.fail('updater_status', 'unavailable');
    await vi.advanceTimersByTimeAsync(9900);
    expect(core.callsOf('updater_status')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(100);
    await settle();
    expect(core.callsOf('updater_status')).toHaveLength(2);
    expect(get(store)).toEqual({ status: 'unavailable' });
    stop();
    await vi.advanceTimersByTimeAsync(30000);
    expect(core.callsOf('updater_status')).toHaveLength(2);
  });

  test('a read that finds the same status tells nobody; a changed one does', async () => {
    core.answer('updater_status', OFFER);
    const store = createOverlayUpdateStore();
    const seen = [];
    const unsubscribe = store.subscribe((value) => seen.push(value));
    await finish(store.initialize());
    await finish(store.initialize());
    expect(seen).toEqual([{ status: 'unavailable' }, OFFER]);
    core.answer('updater_status', { status: 'current' });
    await finish(store.initialize());
    expect(seen).toEqual([{ status: 'unavailable' }, OFFER, { status: 'current' }]);
    unsubscribe();
  });

  const deferred = { ...OFFER, status: 'ordinaryDeferred', deferredUntilSeconds: 100 };
  test.each([
    ['defer an ordinary offer', OFFER, 'defer', 'updater_defer'],
    ['defer a deferred offer', deferred, 'defer', undefined],
    ['confirm a deferred offer', deferred, 'confirm', 'updater_confirm'],
    ['confirm a critical offer', { ...OFFER, status: 'criticalAvailable' }, 'confirm', 'updater_confirm'],
    ['confirm a rollback', { ...OFFER, status: 'rollbackPending' }, 'confirm', undefined],
    ['confirm with nothing offered', { status: 'current' }, 'confirm', undefined],
  ])('%s', async (_name, status, decision, command) => {
    core.answer('updater_status', status);
    core.answer('updater_defer', deferred);
    core.answer('updater_confirm', { status: 'current' });
    const store = createOverlayUpdateStore();
    await finish(store.initialize());
    await finish(store[decision]());
    const sent = core.calls.filter((call) => call.cmd !== 'updater_status');
    expect(sent).toEqual(command ? [{ cmd: command, args: { expectedReleaseSequence: 7 } }] : []);
  });

  test('a decision waits for the read in flight and gives up when the offer changed', async () => {
    core.answer('updater_status', OFFER);
    const store = createOverlayUpdateStore();
    await finish(store.initialize());
    const read = held();
    core.handle('updater_status', () => read.answer);
    const reading = store.initialize();
    await settle();
    const deciding = store.confirm();
    read.release({ value: { ...OFFER, releaseSequence: 8 } });
    await finish(Promise.all([reading, deciding]));
    expect(core.callsOf('updater_confirm')).toEqual([]);
    expect(get(store).releaseSequence).toBe(8);
  });
});
