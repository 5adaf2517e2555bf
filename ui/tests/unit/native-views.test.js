import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createNativeViews, shownValuesOf } from '../../src/lib/product/native-views.js';
import { createOverlayUpdateStore } from '../../src/lib/product/overlay-update-store.js';
import { primaryButtonFor } from '../../src/lib/product/product-page.js';
import { installFakeCore } from '../support/fake-core.js';
import { finish, held, settle } from '../support/unit-core.js';
import { jobRecord, OFFER, productRecord } from '../support/product-records.js';

let core;
let views;

beforeEach(() => {
  vi.useFakeTimers();
  core = installFakeCore(window);
});

afterEach(() => {
  views?.unmount();
  views = undefined;
  core.uninstall();
  vi.useRealTimers();
});

const RUNNING = productRecord({ runtime: { overlayStatus: 'running', canRequestLaunch: false } });
// An installed build gone from under Launcher, as the first read after its folder's removal answers it.
const GONE = productRecord({ detail: { installedVersion: null, canPrepare: false, update: { status: 'current' } } });
const PRODUCT = { productKey: 'corvane-overlay', displayName: 'Corvane Overlay' };
const CHECKING = 'Launcher is checking which version is on offer. Wait a moment.';
const NOT_OFFERED = 'No version of Overlay is on offer right now. Refresh the library to check again.';
const count = (cmd) => core.callsOf(cmd).length;

/** A mounted driver signed in with `record` as the product (null: as scripted), after its first full read. */
async function mounted(record = productRecord(), options = {}) {
  if (record) core.answer('managed_product_read', record);
  views = createNativeViews(options);
  views.mount();
  views.setContext({ epoch: 1, available: true });
  await settle();
  core.calls.length = 0;
  return views;
}

describe('polling', () => {
  test('an idle product is read every 10 s and checked for updates once 60 s have passed', async () => {
    await mounted();
    await vi.advanceTimersByTimeAsync(9000);
    expect(count('managed_product_read')).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(count('managed_product_read')).toBe(1);
    await vi.advanceTimersByTimeAsync(40000);
    await settle();
    expect(count('managed_product_read')).toBe(5);
    expect(count('updater_check')).toBe(0);
    await vi.advanceTimersByTimeAsync(10000);
    await settle();
    expect(count('updater_check')).toBe(1);
    expect(count('product_library_read')).toBe(0);
  });

  test('at rest the product and the overlay update status are read in the same wakes, 10 s apart', async () => {
    const times = { managed_product_read: [], updater_status: [] };
    for (const [cmd, answer] of [
      ['managed_product_read', { value: productRecord() }],
      ['updater_status', { value: { status: 'current' } }],
    ]) {
      core.handle(cmd, () => {
        times[cmd].push(Date.now());
        return structuredClone(answer);
      });
    }
    // The status is watched from the page's start, the product read from a sign-in some seconds later.
    const stop = createOverlayUpdateStore().watch();
    await vi.advanceTimersByTimeAsync(3300);
    views = createNativeViews();
    views.mount();
    views.setContext({ epoch: 1, available: true });
    await settle();
    const signedIn = Date.now();
    await vi.advanceTimersByTimeAsync(45000);
    await settle();
    stop();
    const reads = times.managed_product_read.filter((at) => at > signedIn);
    expect(reads.length).toBeGreaterThanOrEqual(4);
    // Each read at rest wakes the page with the status read, and they keep the period.
    for (const at of reads) expect(times.updater_status).toContain(at);
    for (let i = 1; i < reads.length; i += 1) expect(reads[i] - reads[i - 1]).toBe(10000);
  });

  test('a running overlay is read every second', async () => {
    await mounted(RUNNING);
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    expect(count('managed_product_read')).toBeGreaterThanOrEqual(4);
    expect(count('managed_product_read')).toBeLessThanOrEqual(5);
  });

  test.each([
    ['shown', true],
    ['hidden', false],
  ])('a running job is read four times a second while %s', async (_name, visible) => {
    await mounted(productRecord({ detail: { job: jobRecord({ state: 'downloading' }) } }));
    views.setVisible(visible);
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    expect(count('managed_product_read')).toBeGreaterThanOrEqual(18);
    expect(count('managed_product_read')).toBeLessThanOrEqual(21);
  });

  test('no update check runs while a job is shown', async () => {
    await mounted(productRecord({ detail: { job: jobRecord() } }));
    await vi.advanceTimersByTimeAsync(70000);
    await settle();
    expect(count('updater_check')).toBe(0);
    expect(count('managed_product_read')).toBeGreaterThan(60);
  });

  test.each([
    ['a stopped overlay is not read', productRecord(), 0],
    ['a running overlay is still read each second', RUNNING, 25],
  ])('while hidden, %s', async (_name, record, atLeast) => {
    await mounted(record);
    views.setVisible(false);
    await vi.advanceTimersByTimeAsync(30000);
    await settle();
    expect(count('managed_product_read')).toBeGreaterThanOrEqual(atLeast);
    if (atLeast === 0) expect(count('managed_product_read')).toBe(0);
  });

  test.each([
    ['after 60 s or more', 61000, true],
    ['after less than 60 s', 30000, false],
  ])('shown again %s, the library and the product are reloaded: %s', async (_name, hiddenFor, reloads) => {
    const onSynchronize = vi.fn(async () => {});
    await mounted(productRecord(), { onSynchronize });
    views.setVisible(false);
    await vi.advanceTimersByTimeAsync(hiddenFor);
    views.setVisible(true);
    await settle();
    expect(onSynchronize).toHaveBeenCalledTimes(reloads ? 1 : 0);
    expect(count('product_library_read')).toBe(reloads ? 1 : 0);
    expect(count('managed_product_read')).toBe(reloads ? 1 : 0);
    expect(count('updater_check')).toBe(0);
  });

  test('a reload keeps showing the previous library instead of loading', async () => {
    await mounted();
    const library = held();
    core.handle('product_library_read', () => library.answer);
    const reloading = views.reload(false);
    await settle();
    const shown = shownValuesOf(get(views), 1);
    expect(get(views).library.status).toBe('loading');
    expect(shown.libraryShown.status).toBe('ready');
    expect(shown.detailShown.productKey).toBe('corvane-overlay');
    library.release({ value: { status: 'network' } });
    await settle();
    await reloading;
    expect(shownValuesOf(get(views), 1).libraryShown).toEqual({ status: 'network' });
  });

  test('after a removal the removed build is not shown while the product is read again', async () => {
    await mounted(productRecord());
    const read = held();
    core.handle('managed_product_read', () => read.answer);
    const changing = views.productChanged();
    await settle();
    expect(shownValuesOf(get(views), 1).detailShown).toBeUndefined();
    read.release({ value: productRecord({ detail: { installedVersion: null, canPrepare: true } }) });
    await settle();
    await changing;
    expect(shownValuesOf(get(views), 1).detailShown.install).toBe('absent');
  });

  test.each([
    ['an idle product', productRecord(), 10000],
    ['a running overlay', RUNNING, 1000],
    ['a running job', productRecord({ detail: { job: jobRecord({ state: 'downloading' }) } }), 250],
  ])('with %s the page wakes only when a read is due', async (_name, record, interval) => {
    await mounted(record);
    for (let wake = 1; wake <= 3; wake += 1) {
      const before = Date.now();
      await vi.advanceTimersToNextTimerAsync();
      expect(Date.now() - before).toBeLessThanOrEqual(interval);
      await settle();
      expect(count('managed_product_read')).toBe(wake);
    }
  });

  // The build's folder removed while Launcher runs leaves nothing on offer until a check: it runs at once.
  test.each([
    ['gone, nothing on offer', GONE, 1],
    ['removed by the user, its release on offer', productRecord({ detail: { installedVersion: null, canPrepare: true, update: { status: 'ordinaryAvailable', version: '0.2.15', releaseSequence: 7 } } }), 0],
  ])('an installed build %s: %i update checks at once', async (_name, after, checks) => {
    await mounted();
    core.answer('managed_product_read', after);
    views.product.refresh();
    await settle();
    expect(count('updater_check')).toBe(checks);
  });

  // The first read after the folder's removal is answered before the core opened it again, and offers nothing. From
  // that read until the check after it ends, the page says that it checks which version is on offer; Install is
  // offered once the check brought it back, and only a check that finds none says that none is.
  test.each([
    ['brings the offer back', productRecord({ detail: { installedVersion: null, canPrepare: true, update: OFFER } }), 'install'],
    ['finds nothing on offer', GONE, 'notOffered'],
  ])('an installed build gone with nothing on offer, and a check that %s', async (_name, checked, after) => {
    await mounted();
    const check = held();
    core.handle('updater_check', () => check.answer);
    const button = () => {
      const view = shownValuesOf(get(views), 1).productView;
      return primaryButtonFor({ product: PRODUCT, liveView: view, presentedView: view, locale: 'en' });
    };
    core.answer('managed_product_read', GONE);
    views.product.refresh();
    await settle();
    expect(count('updater_check')).toBe(1);
    expect(button()).toMatchObject({ action: undefined, disabled: true, reason: CHECKING });
    core.answer('managed_product_read', checked);
    check.release({ value: null });
    await settle();
    if (after === 'install') expect(button()).toMatchObject({ action: 'install', disabled: false });
    else expect(button()).toMatchObject({ action: 'install', disabled: true, reason: NOT_OFFERED });
  });

  test('hidden with nothing running, the page sets no wake-up until shown again', async () => {
    await mounted();
    views.setVisible(false);
    expect(vi.getTimerCount()).toBe(0);
    views.setVisible(true);
    await vi.advanceTimersToNextTimerAsync();
    await settle();
    expect(count('managed_product_read')).toBe(1);
  });

  test('unmounting stops the ticker and empties both stores', async () => {
    await mounted(RUNNING);
    views.unmount();
    await vi.advanceTimersByTimeAsync(5000);
    expect(count('managed_product_read')).toBe(0);
    expect(get(views.library)).toEqual({ status: 'authRequired' });
    expect(get(views.product)).toEqual({ epoch: 1, busy: false });
  });
});

describe('session changes', () => {
  test('a new sign-in empties both stores before it reads them again', async () => {
    await mounted();
    const seen = [];
    views.library.subscribe((value) => seen.push(value.status));
    views.setContext({ epoch: 2, available: true });
    expect(get(views.product)).toMatchObject({ epoch: 2 });
    await settle();
    expect(seen).toEqual(['ready', 'authRequired', 'loading', 'ready']);
    expect(get(views.product).read).toBeDefined();
    views.setContext({ epoch: 3, available: false });
    await settle();
    expect(get(views.library)).toEqual({ status: 'authRequired' });
    expect(get(views.product)).toEqual({ epoch: 3, busy: false });
  });
});

describe('action gate', () => {
  test('one action at a time', async () => {
    await mounted();
    const launch = held();
    core.handle('lifecycle_launch_overlay', () => launch.answer);
    const { epoch, read } = get(views.product);
    const gate = views.gateFor(epoch, read);
    gate('launch');
    await settle();
    expect(get(views).pendingAction).toBe('launch');
    await views.gateFor(epoch, get(views.product).read)('launch');
    launch.release({ value: core.snapshot });
    await settle();
    expect(count('lifecycle_launch_overlay')).toBe(1);
    expect(get(views).pendingAction).toBeUndefined();
  });

  test('a forgotten action no longer clears the mark of the next one when it ends', async () => {
    await mounted();
    const stop = held();
    core.handle('lifecycle_stop_overlay', () => stop.answer);
    const launch = held();
    core.handle('lifecycle_launch_overlay', () => launch.answer);
    const { epoch, read } = get(views.product);
    views.gateFor(epoch, read)('stop');
    await settle();
    views.clearPending();
    expect(get(views).pendingAction).toBeUndefined();
    views.gateFor(epoch, get(views.product).read)('launch');
    await settle();
    stop.release({ value: core.snapshot });
    await settle();
    expect(get(views).pendingAction).toBe('launch');
    launch.release({ value: core.snapshot });
    await settle();
    expect(get(views).pendingAction).toBeUndefined();
  });

  test('a launch offered for an older read does nothing', async () => {
    await mounted();
    const { epoch, read } = get(views.product);
    const gate = views.gateFor(epoch, read);
    core.answer('managed_product_read', productRecord({ runtime: { revision: 4 } }));
    views.product.refresh();
    await settle();
    expect(get(views.product).read).not.toBe(read);
    gate('launch');
    await settle();
    expect(count('updater_check')).toBe(0);
    expect(count('lifecycle_launch_overlay')).toBe(0);
  });

  test('a launch offered under an earlier sign-in does nothing', async () => {
    await mounted();
    const { read } = get(views.product);
    views.setContext({ epoch: 2, available: true });
    await settle();
    views.gateFor(1, read)('launch');
    views.cancelFor(1)({ productKey: 'corvane-overlay', releaseSequence: 7, generation: 2 });
    await settle();
    expect(count('lifecycle_launch_overlay')).toBe(0);
    expect(count('managed_product_cancel')).toBe(0);
  });

  test('a reinstall pressed while a poll reads waits for that read, then runs on it', async () => {
    await mounted(productRecord({ detail: { repairRequired: true }, runtime: { canRequestLaunch: false } }));
    const read = held();
    core.handle('managed_product_read', () => read.answer);
    views.product.refresh();
    await settle();
    const { epoch, read: shown } = get(views.product);
    views.gateFor(epoch, shown)('reinstall');
    await settle();
    expect(count('product_recovery')).toBe(0);
    read.release({ value: productRecord({ detail: { repairRequired: true }, runtime: { canRequestLaunch: false } }) });
    await settle();
    expect(core.callsOf('product_recovery').map((call) => call.args.request.operation.action)).toEqual(['repair']);
  });

  // The library's Refresh reads the product again: a press that meets it is carried out on what it found, once.
  test.each([
    ['a reinstall', productRecord({ detail: { repairRequired: true }, runtime: { canRequestLaunch: false } }), 'reinstall', 'product_recovery'],
    ['a launch', productRecord(), 'launch', 'lifecycle_launch_overlay'],
  ])('%s pressed while the library reloads runs once the reload ended', async (_name, record, action, command) => {
    await mounted(record);
    const library = held();
    core.handle('product_library_read', () => library.answer);
    const reload = views.reload();
    await settle();
    expect(get(views).refreshing).toBe(true);
    const { epoch, read } = get(views.product);
    const pressed = views.gateFor(epoch, read)(action);
    await settle();
    expect(count(command)).toBe(0);
    library.release({ value: { status: 'ready', library: { schemaVersion: 1, products: [{ productKey: 'corvane-overlay', displayName: 'Corvane Overlay' }] } } });
    await finish(reload);
    await finish(pressed);
    expect(count(command)).toBe(1);
  });

  test.each([
    ['a launch while the launcher updates itself', 'launch', { selfUpdate: true }, 0],
    ['a stop while the launcher updates itself', 'stop', { selfUpdate: true }, 1],
    ['a launch during an update check', 'launch', { checking: true }, 0],
    ['a stop during an update check', 'stop', { checking: true }, 1],
  ])('%s', async (_name, action, { selfUpdate = false, checking = false }, sent) => {
    const record = action === 'stop' ? RUNNING : productRecord();
    await mounted(record);
    views.setSelfUpdateBlocked(selfUpdate);
    if (checking) {
      core.handle('updater_check', () => new Promise(() => {}));
      views.product.checkForUpdates();
      await settle();
    }
    const { epoch, read } = get(views.product);
    views.gateFor(epoch, read)(action);
    await settle();
    const command = action === 'stop' ? 'lifecycle_stop_overlay' : 'lifecycle_launch_overlay';
    expect(count(command)).toBe(sent);
  });

  test.each([
    ['ready', false, true],
    ['blocked by the launcher updating itself', true, false],
  ])('the home launch when %s', async (_name, selfUpdate, launches) => {
    await mounted(productRecord());
    // The library of the first full read is ready and the product launchable.
    views.setSelfUpdateBlocked(selfUpdate);
    const onLibrary = vi.fn();
    views.homeLaunch(false, onLibrary);
    await settle();
    expect(count('lifecycle_launch_overlay')).toBe(launches ? 1 : 0);
    expect(onLibrary).toHaveBeenCalledTimes(launches ? 1 : 0);
  });

  test('a launch notes the update check, so the ticker does not check again at once', async () => {
    await mounted();
    await vi.advanceTimersByTimeAsync(59000);
    const { epoch, read } = get(views.product);
    views.gateFor(epoch, read)('launch');
    await settle();
    expect(count('updater_check')).toBe(1);
    await vi.advanceTimersByTimeAsync(30000);
    await settle();
    expect(count('updater_check')).toBe(1);
  });
});

describe('product page blocked', () => {
  const offer = (status, extra = {}) => productRecord({ detail: { update: { status, version: '1.5.0', releaseSequence: 7, ...extra } } });
  test.each([
    ['a current product, the root blocking', productRecord(), false, true, false],
    ['the launcher updating itself', productRecord(), true, false, true],
    ['a check running', productRecord({ detail: { update: { status: 'checking' } } }), false, false, true],
    ['a critical update', offer('criticalAvailable'), false, false, true],
    ['a restart required', offer('restartRequired', { priority: 'ordinary' }), false, false, true],
    ['a rollback pending', offer('rollbackPending'), false, false, true],
    ['an ordinary update', offer('ordinaryAvailable'), false, false, false],
    ['an unknown outcome', productRecord({ detail: { originalUnknown: true } }), false, false, true],
    ['no read, the root blocking', 'unreadable', false, true, true],
    ['no read, the root not blocking', 'unreadable', false, false, false],
  ])('%s: %s', async (_name, record, selfUpdate, launcherBlocked, blocked) => {
    if (record === 'unreadable') core.fail('managed_product_read', 'unavailable');
    await mounted(record === 'unreadable' ? null : record);
    views.setSelfUpdateBlocked(selfUpdate);
    expect(views.productPageBlocked(launcherBlocked)).toBe(blocked);
  });
});
