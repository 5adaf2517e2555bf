import { get } from 'svelte/store';
import { beforeEach, describe, expect, test } from 'vitest';
import { isLaunchFailure } from '../../src/lib/lifecycle/launch-failure.js';
import { createRuntimeController } from '../../src/lib/lifecycle/runtime.js';
import { DEFAULT_STATUS_RECORD, isStatusRecord } from '../../src/lib/lifecycle/status-record.js';
import { until, useFakeCore } from '../support/unit-core.js';

const fake = useFakeCore();
let core;

beforeEach(() => {
  core = fake.current();
});


const record = (fields = {}) => ({
  revision: 1,
  dotaStatus: 'running',
  overlayStatus: 'stopped',
  autostartEnabled: false,
  autostartAvailable: true,
  canRequestLaunch: true,
  ...fields,
});
const failure = (fields = {}) => ({ reason: 'interrupted', exitCode: null, originalDrained: true, ...fields });
const diagnostic = (fields = {}) => ({ attemptId: '0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b', stage: 'startup', cause: 'deadline', elapsedMs: 1200, ...fields });

/** A timer double: records each delay and runs the waiting callback when the test says so. */
function manualTimers() {
  const timers = {
    delays: [],
    waiting: null,
    setTimeout(callback, delay) {
      timers.delays.push(delay);
      timers.waiting = callback;
      return timers.delays.length;
    },
    clearTimeout() {
      timers.waiting = null;
    },
    fire() {
      const callback = timers.waiting;
      timers.waiting = null;
      callback();
    },
  };
  return timers;
}

describe('status record check', () => {
  test.each([
    ['a plain record', true, record()],
    ['revision 0', true, record({ revision: 0 })],
    ['a drained failure while unavailable', true, record({ overlayStatus: 'unavailable', lastLaunchFailure: failure() })],
    ['an undrained failure forbids a launch request', false, record({ overlayStatus: 'unavailable', lastLaunchFailure: failure({ originalDrained: false }) })],
    ['an undrained failure without a launch request', true, record({ overlayStatus: 'unavailable', canRequestLaunch: false, lastLaunchFailure: failure({ originalDrained: false }) })],
    ['a failure while the overlay is stopped', false, record({ lastLaunchFailure: failure() })],
    ['a launch request while Dota 2 is not running', false, record({ dotaStatus: 'notRunning' })],
    ['a launch request while the overlay runs', false, record({ overlayStatus: 'running' })],
    ['an extra key', false, { ...record(), extra: 1 }],
    ['a missing key', false, (({ canRequestLaunch, ...rest }) => rest)(record())],
    ['a negative revision', false, record({ revision: -1 })],
    ['a fractional revision', false, record({ revision: 1.5 })],
    ['an unknown overlay status', false, record({ overlayStatus: 'paused' })],
    ['a boolean given as text', false, record({ autostartEnabled: 'false' })],
  ])('%s: %s', (_name, valid, value) => {
    expect(isStatusRecord(value)).toBe(valid);
  });
});

describe('launch failure check', () => {
  test.each([
    ['no diagnostic', true, failure()],
    ['exit code 0', true, failure({ exitCode: 0 })],
    ['the longest elapsed time', true, failure({ diagnostic: diagnostic({ elapsedMs: 86_400_000 }) })],
    ['a longer elapsed time', false, failure({ diagnostic: diagnostic({ elapsedMs: 86_400_001 }) })],
    ['an upper-case attempt id', false, failure({ diagnostic: diagnostic({ attemptId: '0190F0A8-1c2d-7e3f-8a4b-5c6d7e8f9a0b' }) })],
    ['a fifth diagnostic key', false, failure({ diagnostic: { ...diagnostic(), extra: 1 } })],
    ['no exit code key', false, { reason: 'interrupted', originalDrained: true }],
    ['an exit code past 32 bits', false, failure({ exitCode: 4294967296 })],
    ['an unknown reason', false, failure({ reason: 'crashed' })],
  ])('%s: %s', (_name, valid, value) => {
    expect(isLaunchFailure(value)).toBe(valid);
  });
});

describe('runtime controller', () => {
  function started(options = {}) {
    const synchronized = [];
    const timers = manualTimers();
    const controller = createRuntimeController({ synchronize: () => synchronized.push(true), timers, ...options });
    controller.start();
    return { controller, synchronized, timers };
  }

  test('the first record counts whatever its revision; later ones only with a higher revision', async () => {
    core.snapshot = record({ revision: 7 });
    const { controller, synchronized } = started();
    await until(() => get(controller).received);
    expect(get(controller).record.revision).toBe(7);
    const [id] = core.subscriberIds;

    core.push(id, record({ revision: 7, autostartEnabled: true }));
    core.push(id, record({ revision: 3 }));
    core.push(id, { ...record({ revision: 9 }), extra: 1 });
    expect(get(controller).record).toEqual(record({ revision: 7 }));
    expect(synchronized).toHaveLength(1);

    core.push(id, record({ revision: 8, overlayStatus: 'starting', canRequestLaunch: false }));
    expect(get(controller).record.revision).toBe(8);
    // A record mid-start is taken but does not re-read the sign-in.
    expect(synchronized).toHaveLength(1);
    controller.stop();
    core.push(id, record({ revision: 10 }));
    expect(get(controller).record.revision).toBe(8);
  });

  test.each([
    { name: 'stop result newer than the pushed record wins', command: 'stopOverlayForUpdate', answer: 12, accepted: 12 },
    { name: 'stop result older than the pushed record changes nothing', command: 'stopOverlayForUpdate', answer: 4, accepted: 5 },
    { name: 'stop result with the same revision changes nothing', command: 'stopOverlayForUpdate', answer: 5, accepted: 5 },
    { name: 'autostart result newer than the pushed record wins', command: 'setAutostart', answer: 6, accepted: 6 },
    { name: 'autostart result with the same revision changes nothing', command: 'setAutostart', answer: 5, accepted: 5 },
  ])('$name', async ({ command, answer, accepted }) => {
    core.snapshot = record({ revision: 5, overlayStatus: 'running', canRequestLaunch: false });
    const { controller } = started();
    await until(() => get(controller).received);
    const result = record({ revision: answer, overlayStatus: 'stopped', autostartEnabled: true });
    core.answer(command === 'setAutostart' ? 'lifecycle_set_autostart' : 'lifecycle_stop_overlay', result);
    await controller[command](true);
    expect(get(controller).record.revision).toBe(accepted);
    expect(get(controller).busy).toBe(false);
  });

  test('a failed stop and a failed autostart change set their flags and keep the record', async () => {
    core.snapshot = record({ revision: 2, overlayStatus: 'running', canRequestLaunch: false });
    const { controller } = started();
    await until(() => get(controller).received);
    core.fail('lifecycle_stop_overlay', { code: 'unavailable' });
    core.fail('lifecycle_set_autostart', { code: 'unavailable' });
    await controller.stopOverlayForUpdate();
    await controller.setAutostart(true);
    expect(get(controller)).toMatchObject({ stopFailed: true, autostartFailed: true, busy: false, stopping: false });
    expect(get(controller).record.revision).toBe(2);
    expect(core.callsOf('lifecycle_set_autostart')[0].args).toEqual({ enabled: true });
  });

  test('one lifecycle call at a time, and no stop while the overlay is not running', async () => {
    core.snapshot = record({ revision: 2 });
    const { controller } = started();
    await until(() => get(controller).received);
    await controller.stopOverlayForUpdate();
    expect(core.callsOf('lifecycle_stop_overlay')).toHaveLength(0);
    const first = controller.setAutostart(true);
    const second = controller.setAutostart(false);
    await Promise.all([first, second]);
    expect(core.callsOf('lifecycle_set_autostart')).toHaveLength(1);
  });

  test('a refused subscription is retried after 1 s, doubling up to 30 s, until one stands', async () => {
    core.fail('lifecycle_subscribe', 'no status service');
    const { controller, timers } = started();
    const expected = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
    for (const [index, delay] of expected.entries()) {
      await until(() => timers.delays.length === index + 1);
      expect(timers.delays.at(-1)).toBe(delay);
      expect(get(controller).received).toBe(false);
      if (index < expected.length - 1) timers.fire();
    }
    core.snapshot = record({ revision: 0 });
    core.handle('lifecycle_subscribe', (args) => core.subscribe(args.onStatus));
    timers.fire();
    await until(() => get(controller).received);
    expect(core.callsOf('lifecycle_subscribe')).toHaveLength(expected.length + 1);
    // Every attempt offers the same channel.
    expect(new Set(core.callsOf('lifecycle_subscribe').map((call) => call.args.onStatus)).size).toBe(1);
    expect(timers.waiting).toBe(null);
  });

  test('a refused subscription puts the default record back, and stopping ends the retries', async () => {
    core.snapshot = record({ revision: 4 });
    core.handle('lifecycle_subscribe', (args) => {
      core.subscribe(args.onStatus);
      return { error: 'lost' };
    });
    const { controller, timers } = started();
    await until(() => timers.delays.length === 1);
    expect(get(controller)).toMatchObject({ record: DEFAULT_STATUS_RECORD, received: false });
    controller.stop();
    expect(timers.waiting).toBe(null);
  });

  test('without a bridge the root keeps the default record and makes no call', () => {
    core.uninstall();
    const { controller, timers } = started();
    expect(get(controller)).toMatchObject({ record: DEFAULT_STATUS_RECORD, received: false });
    expect(timers.delays).toEqual([]);
  });
});
