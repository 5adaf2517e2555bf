import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { checkLauncherUpdateRecord, createLauncherUpdateStore, isLauncherUpdateBlocking } from '../../src/lib/launcher-update/launcher-update-store.js';
import { launcherReleaseHistory, launcherReleaseNotes } from '../../src/lib/launcher-update/release-notes.js';
import { updateDialogInputs } from '../../src/lib/launcher-update/dialog-inputs.js';
import { installFakeCore } from '../support/fake-core.js';
import { finish, held, settle } from '../support/unit-core.js';

let core;
let stops = [];

beforeEach(() => {
  vi.useFakeTimers();
  core = installFakeCore(window);
});

afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
  core.uninstall();
  vi.useRealTimers();
});

const OFFERED = { status: 'available', version: '0.2.68', required: false, automatic: false };
const actions = () => core.callsOf('launcher_update_action').map((call) => call.args.action);
const statusReads = () => core.callsOf('launcher_update_status').length;

function watched(installAllowed) {
  const store = createLauncherUpdateStore(undefined, installAllowed);
  stops.push(store.watch());
  return store;
}

describe('checkLauncherUpdateRecord', () => {
  const error = { status: 'error' };
  test.each([
    ['a full record', { status: 'downloading', version: '0.2.68-rc.1+b7', progress: 37.9, required: true, automatic: false }, 'same'],
    ['a bare status', { status: 'upToDate' }, 'same'],
    ['progress 0 and 100', { status: 'downloading', progress: 100 }, 'same'],
    ['an extra key', { status: 'upToDate', continuing: true }, error],
    ['an unknown status', { status: 'paused' }, error],
    ['no status', { version: '1.0.0' }, error],
    ['a version with a space', { status: 'available', version: '0.2 68' }, error],
    ['a version starting with a dot', { status: 'available', version: '.2' }, error],
    ['a version of 65 characters', { status: 'available', version: '1'.repeat(65) }, error],
    ['progress 101', { status: 'downloading', progress: 101 }, error],
    ['progress below 0', { status: 'downloading', progress: -1 }, error],
    ['progress as text', { status: 'downloading', progress: '5' }, error],
    ['progress not finite', { status: 'downloading', progress: Number.NaN }, error],
    ['required as text', { status: 'upToDate', required: 'yes' }, error],
    ['null', null, error],
    ['a list', [{ status: 'upToDate' }], error],
  ])('%s', (_name, value, expected) => {
    expect(checkLauncherUpdateRecord(value)).toEqual(expected === 'same' ? value : expected);
  });

  test.each([
    [{ status: 'upToDate', required: true }, true],
    ...['available', 'downloading', 'ready', 'installing'].map((status) => [{ status }, true]),
    ...['disabled', 'checking', 'upToDate', 'error'].map((status) => [{ status, required: false }, false]),
    [undefined, false],
  ])('isLauncherUpdateBlocking(%j) is %s', (record, expected) => {
    expect(isLauncherUpdateBlocking(record)).toBe(expected);
  });
});

describe('createLauncherUpdateStore', () => {
  test('starts as a required automatic check, and "upToDate" is read again only after 60 s', async () => {
    const store = createLauncherUpdateStore();
    expect(get(store)).toEqual({ status: 'checking', required: true, automatic: true });
    stops.push(store.watch());
    await settle();
    expect(get(store)).toEqual({ status: 'upToDate', required: false, automatic: false });
    await vi.advanceTimersByTimeAsync(59000);
    expect(statusReads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(statusReads()).toBe(2);
  });

  test('a status read that brings the same record again publishes nothing', async () => {
    const store = watched();
    await settle();
    const seen = [];
    store.subscribe((value) => seen.push(value));
    seen.length = 0;
    await vi.advanceTimersByTimeAsync(60000);
    await settle();
    expect(statusReads()).toBe(2);
    expect(seen).toEqual([]);
    core.answer('launcher_update_status', OFFERED);
    await vi.advanceTimersByTimeAsync(60000);
    await settle();
    expect(seen).toEqual([OFFERED]);
  });

  test('polls every second while active and stops for good with the stop function', async () => {
    core.answer('launcher_update_status', { status: 'downloading', progress: 10 });
    const store = createLauncherUpdateStore();
    const stop = store.watch();
    await settle();
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(statusReads()).toBe(4);
    stop();
    await store.refresh();
    await vi.advanceTimersByTimeAsync(120000);
    expect(statusReads()).toBe(4);
  });

  test('an automatic update downloads by itself and installs only once the install test allows it', async () => {
    let allowed = false;
    core.answer('launcher_update_status', { ...OFFERED, automatic: true });
    core.answer('launcher_update_action', { status: 'ready', version: '0.2.68', automatic: true });
    const store = watched(() => allowed);
    await settle();
    expect(actions()).toEqual(['download']);
    expect(get(store)).toMatchObject({ status: 'ready', continuing: true });

    core.answer('launcher_update_status', { status: 'ready', version: '0.2.68', automatic: true });
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(actions()).toEqual(['download']);

    allowed = true;
    core.answer('launcher_update_action', { status: 'installing', version: '0.2.68' });
    store.resume();
    await settle();
    expect(actions()).toEqual(['download', 'install']);
    expect(get(store)).toMatchObject({ status: 'installing', continuing: true });
  });

  test('an offer that is not automatic waits for the user', async () => {
    core.answer('launcher_update_status', OFFERED);
    const store = watched();
    await settle();
    store.resume();
    await vi.advanceTimersByTimeAsync(61000);
    await settle();
    expect(actions()).toEqual([]);
    expect(get(store)).toEqual(OFFERED);
  });

  test('a failed download of a known version is held as a required error until the user checks again', async () => {
    core.answer('launcher_update_status', OFFERED);
    const store = watched();
    await settle();
    await finish(store.action('download'));
    await settle();
    const failure = { status: 'error', required: true, automatic: false, version: '0.2.68' };
    expect(get(store)).toEqual(failure);

    await vi.advanceTimersByTimeAsync(60000);
    await settle();
    expect(statusReads()).toBe(2);
    expect(get(store)).toEqual(failure);

    // A retry of a required update carries on by itself: it checks and then downloads without another click.
    core.answer('launcher_update_action', OFFERED);
    await finish(store.action('check'));
    await settle();
    expect(actions()).toEqual(['download', 'check', 'download']);
  });

  test('an accepted action that leaves the status unchanged is a failure', async () => {
    core.answer('launcher_update_status', OFFERED);
    core.answer('launcher_update_action', OFFERED);
    const store = watched();
    await settle();
    await finish(store.action('download'));
    expect(get(store)).toEqual({ status: 'error', required: true, automatic: false, version: '0.2.68' });
  });

  test('a user action waits for the read in flight and is dropped when the offer changed meanwhile', async () => {
    core.answer('launcher_update_status', OFFERED);
    const store = watched();
    await settle();
    const read = held();
    core.handle('launcher_update_status', () => read.answer);
    store.refresh();
    await settle();
    const clicking = store.action('download');
    read.release({ value: { ...OFFERED, version: '0.2.69' } });
    await settle();
    await clicking;
    expect(actions()).toEqual([]);
    expect(get(store)).toEqual({ ...OFFERED, version: '0.2.69' });
  });

  test.each([
    ['download outside "available"', { status: 'upToDate' }, 'download'],
    ['install outside "ready"', OFFERED, 'install'],
    ['check while downloading', { status: 'downloading' }, 'check'],
  ])('refuses %s', async (_name, record, action) => {
    core.answer('launcher_update_status', record);
    const store = watched();
    await settle();
    await store.action(action);
    expect(actions()).toEqual([]);
  });

  test('refuses an install while the install test says no', async () => {
    core.answer('launcher_update_status', { status: 'ready', version: '0.2.68' });
    const store = watched(() => false);
    await settle();
    await finish(store.action('install'));
    expect(actions()).toEqual([]);
  });

  test('a rejected first read is held as a required error, and a check clears it', async () => {
    core.fail('launcher_update_status', 'unavailable');
    const store = watched();
    await settle();
    expect(get(store)).toEqual({ status: 'error', required: true, automatic: false });
    // The first record was required, so even a versionless failure stays until the user checks.
    core.answer('launcher_update_status', { status: 'upToDate' });
    await vi.advanceTimersByTimeAsync(60000);
    await settle();
    expect(get(store)).toMatchObject({ status: 'error' });
    await finish(store.action('check'));
    await settle();
    expect(actions()).toEqual(['check']);
  });
});

describe('launcherReleaseNotes', () => {
  test('gives the whole entry of a version and the first line of every later one, in the asked language', () => {
    const notes = launcherReleaseNotes('0.2.67', 'en');
    expect(notes.changes).toEqual(launcherReleaseHistory[0].changes.en);
    expect(notes.history.map((entry) => entry.version)).toEqual(['0.2.66', '0.2.65', '0.2.64']);
    expect(launcherReleaseNotes('0.2.66', 'ru').history[0].summary).toBe(launcherReleaseHistory[2].changes.ru[0]);
    expect(launcherReleaseNotes('9.9.9', 'en')).toBeUndefined();
  });

  test('every entry has as many Russian as English lines', () => {
    for (const entry of launcherReleaseHistory) expect(entry.changes.ru.length).toBe(entry.changes.en.length);
  });
});

describe('updateDialogInputs', () => {
  test.each([
    [{ received: false, lifecycleBusy: false, overlayStatus: 'unavailable', stopping: false }, { installBlocked: true, canStopOverlay: false, stoppingOverlay: false }],
    [{ received: true, lifecycleBusy: false, overlayStatus: 'stopped', stopping: false }, { installBlocked: false, canStopOverlay: false, stoppingOverlay: false }],
    [{ received: true, lifecycleBusy: true, overlayStatus: 'stopped', stopping: false }, { installBlocked: true, canStopOverlay: false, stoppingOverlay: false }],
    [{ received: true, lifecycleBusy: false, overlayStatus: 'running', stopping: false }, { installBlocked: true, canStopOverlay: true, stoppingOverlay: false }],
    [{ received: true, lifecycleBusy: true, overlayStatus: 'running', stopping: true }, { installBlocked: true, canStopOverlay: false, stoppingOverlay: true }],
    [{ received: true, lifecycleBusy: false, overlayStatus: 'stopping', stopping: false }, { installBlocked: true, canStopOverlay: false, stoppingOverlay: true }],
  ])('%j', (state, expected) => {
    expect(updateDialogInputs(state)).toEqual(expected);
  });
});
